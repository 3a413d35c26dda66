// The bridge's packet source for a Quorl daemon: a TCP connection through
// the session layer (host/session.h), on a thread of its own, that turns
// the catalog into channels, every packet into a JSON message
// (host/json_schema.h) and every loss record into losses, and reconnects by
// itself through the host library's daemon client (host/daemon_client.h)
// when the daemon goes or turns the bridge away.
//
// Channels are keyed by the stream's wire id; a stream that the catalog
// does not name (a daemon without meta stream) gets a channel
// "stream/<id>" with its bytes. Message timestamps are the packet's robot
// time on UTC, or the robot's own clock before the daemon's UTC is known.
//
// The daemon serves one host at a time, so the bridge is that host; the
// optional `observe` sink (host/packet_sink.h) sees what it received (a tool
// writes it as quorl-recv's JSON lines) on the source's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/foxglove/feed.h"
#include "host/daemon_client.h"
#include "host/packet_sink.h"
#include "host/session.h"

namespace quorl::foxglove {

struct DaemonSourceOptions {
  std::string host = "127.0.0.1";
  uint16_t port = host::kDaemonPort;
  // Gets each connection, packet (with its receive time in microseconds
  // since the Unix epoch) and loss before the feed does, and a Flush after
  // each read. May be null; must outlive the source.
  host::PacketSink* observe = nullptr;
  // Each line the source has to tell (connected, lost, trying again).
  std::function<void(const std::string&)> log;
  // What to ask of quorl-hub (host/daemon_client.h).
  host::HubRequests requests;
  // TLS toward a hub that serves only TLS (none given: plain TCP), and the
  // hub's access token (empty: none sent).
  host::TlsFiles tls;
  std::string token;
  // Called on the source's thread when `since` was asked of a daemon (no
  // hub): the source has stopped.
  std::function<void(const std::string&)> noHub;
};

class DaemonSource {
 public:
  DaemonSource(DaemonSourceOptions options, Feed* feed);
  DaemonSource(const DaemonSource&) = delete;
  DaemonSource& operator=(const DaemonSource&) = delete;
  ~DaemonSource();

  void Start();
  // Ends the connection and joins the thread; at most about 0.1 s.
  void Stop();

  uint64_t connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  class Link;
  void Run();
  void PublishChannels();
  bool OnPacket(const host::SessionPacket& packet);

  DaemonSourceOptions options_;
  Feed* feed_;
  std::string peer_;
  host::Session session_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connections_{0};
  uint64_t recvMicros_ = 0;
  std::string noHub_;
  std::string json_;  // reused for every message
  // Wire ids seen in packets that the catalog lacks.
  std::array<bool, 256> unnamed_{};
};

}  // namespace quorl::foxglove
