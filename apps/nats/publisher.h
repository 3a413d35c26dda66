// The JetStream side of the uplink: one NATS connection, the stream set up
// (created when missing), and asynchronous publishing of the backlog with
// acknowledgements.
//
// Usage:
//   Publisher p(config, backlog);
//   if (Failure f = p.Start(&error); f != Failure::kNone) { Report(error); return Exit(f); }
//   p.Push(std::move(message));   // any number, from one thread
//   ...
//   p.Stop(2000);                 // waits up to 2 s for the acknowledgements
//
// Start connects on the caller's thread, so that a wrong URL, refused
// credentials or a stream of the same name with other subjects are told at
// once. Then a thread of the publisher's own sends: it keeps at most
// Config::maxInFlight messages waiting for their acknowledgements, each
// message with its id (Nats-Msg-Id), and takes messages off the backlog
// only once acknowledged. When the connection breaks, or an
// acknowledgement reports an error or times out, every unacknowledged
// message is sent again, in order, after the connection is made again. It
// reconnects by itself: after 0.1 s, doubling up to 5 s between attempts,
// with a status line when the connection is lost and when it is back. The
// caller's thread is never held up by the server: Push only takes a lock.
//
// Thread safety: Push, Stop and the counters may be called from one thread
// (the caller's) while the publisher's thread runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/nats/backlog.h"
#include "apps/nats/message.h"

namespace quorl::nats {

struct PublisherConfig {
  std::string url;  // one URL or several, comma-separated
  std::string stream = "QUORL";
  int64_t maxAgeSeconds = 0;  // 0: no limit
  int64_t maxBytes = -1;      // -1: no limit
  int replicas = 1;
  std::string credsFile;       // a .creds file (JWT and seed), or empty
  std::string user, password;  // or empty
  int maxInFlight = 4096;
  int ackTimeoutMs = 5000;
  // When set, only this robot's messages go out (CheckOwnMessage); any
  // message the NATS protocol cannot carry never does (CheckSendable).
  std::string robot;
  // Status lines (connection lost, back, problems of the spool).
  std::function<void(const std::string&)> status;
};

enum class Failure {
  kNone,
  kUnreachable,     // no server answered at the URL
  kCredentials,     // the server refused the credentials
  kStreamConflict,  // a stream of that name has other subjects, or they overlap another's
  kJetStream,       // JetStream is off, or refused the stream for another reason
};

struct PublisherCounts {
  uint64_t published = 0;   // publish calls (sends again included)
  uint64_t acked = 0;       // acknowledged, first time
  uint64_t duplicates = 0;  // acknowledged as duplicates of a stored message
  uint64_t resends = 0;     // rewinds after a break or an error
  uint64_t connects = 0;
  uint64_t refused = 0;     // never sent: not a message the uplink may publish
};

class Publisher {
 public:
  Publisher(PublisherConfig config, Backlog* backlog);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  Failure Start(std::string* error);
  // Adds a message to the backlog; false when the backlog dropped it.
  bool Push(Message&& m);
  // Adds every message of *batch in order (one lock, one wake-up) and
  // clears it; returns how many the backlog dropped.
  size_t PushAll(std::vector<Message>* batch);
  // Adds the backlog's pending loss record (see Backlog::FlushLoss).
  void FlushLoss();
  // Waits up to `timeoutMs` for the backlog to empty, then stops the thread
  // and closes the connection. True when everything was acknowledged.
  bool Stop(int timeoutMs);

  PublisherCounts counts() const;
  bool connected() const { return connected_.load(); }
  size_t backlogMessages() const;

  struct Link;  // the connection's parts (libnats), in publisher.cc

 private:
  void Run();
  bool Connect(std::string* error, Failure* failure);
  Failure SetUpStream(std::string* error);
  void TearDown();
  void TakeBackPending();
  void OnAck(const char* id, bool ok, bool duplicate);
  void Tell(const std::string& line);

  friend struct Callbacks;

  PublisherConfig config_;
  Backlog* backlog_;
  Link* link_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool needRewind_ = false;  // an ack failed: send everything unacked again
  int inFlight_ = 0;
  bool idle_ = false;      // the thread waits for messages or acknowledgements
  bool draining_ = false;  // Stop waits for the backlog to empty
  PublisherCounts counts_;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace quorl::nats
