// Reading a fleet's telemetry back from JetStream: the messages of the
// uplinks (message.h) turned into the session layer's packets and loss
// events again, per robot.
//
// Usage:
//   Reader reader(config, std::move(callbacks));
//   if (reader.Start(&error) != Failure::kNone) { Report(error); return 1; }
//   while (running) reader.Poll(100);   // callbacks run inside Poll
//
// One ordered consumer per robot asked for (subjects quorl.R.>), or one for
// every robot (quorl.>): each robot's messages come in the order its uplink
// stored them. Delivery starts at Config::sinceNs (UTC, by the time
// JetStream stored them) when hasSince, else with the messages stored from
// now on.
//
// Before delivery starts, the reader looks back over the _meta messages of
// the last ReaderConfig::catalogLookbackSeconds before the starting point
// and takes the catalogs it finds there (uplinks publish theirs again every
// few seconds), so that the first packets already carry their names and
// fields rather than waiting for the next catalog.
//
// Per robot, a host::Session reads the uplink's _meta messages (its meta
// reader, Session::ReadMeta, as for a live connection) and keeps what they
// tell: the
// daemon's hello (a new boot or connection forgets the catalog and the loss
// baselines), the catalog (names, encodings, layouts: packets then carry
// StreamInfo and decoded fields as a Session gives them), and the daemon's
// loss and gone records (LossEvent::lostSince rises as a Session computes
// it). The uplink's own losses (_loss) arrive as LossEvents too
// (Callbacks::loss with `uplink` true). A packet whose stream the catalog
// does not name is named by its subject.
//
// Everything read is untrusted: a message with missing or malformed
// headers, a subject whose robot is not a robot name (CheckRobotName) or
// beyond kMaxRobots, or a record that is not JSON of the expected shape, is
// skipped and counted (skipped()).
//
// Thread safety: Start, Poll and Stop on one thread; the callbacks run on
// it, inside Poll.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/nats/publisher.h"
#include "host/session.h"

namespace quorl::nats {

struct ReaderConfig {
  std::string url;
  std::string stream = "QUORL";
  std::vector<std::string> robots;  // empty: every robot
  bool hasSince = false;
  int64_t sinceNs = 0;
  std::string credsFile, user, password;
  int catalogLookbackSeconds = 30;  // 0: no look back
};

class Reader {
 public:
  // The most robots one reader keeps apart; messages of further ones are
  // skipped.
  static constexpr size_t kMaxRobots = 4096;

  struct Callbacks {
    // Return false to make Poll return right after this packet.
    std::function<bool(std::string_view robot, const host::SessionPacket&)> packet;
    std::function<void(std::string_view robot, const host::LossEvent&, bool uplink)> loss;
  };

  Reader(ReaderConfig config, Callbacks callbacks);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Failure Start(std::string* error);
  // Handles the messages that have come, waiting up to `timeoutMs` for the
  // first. Returns false once the connection is closed for good.
  bool Poll(int timeoutMs);
  void Stop();

  // After Start: the robots that have messages stored in the stream, by
  // the server's count per subject, sorted. False with *error when the
  // server would not tell.
  bool StoredRobots(std::vector<std::string>* robots, std::string* error) const;

  uint64_t messages() const { return messages_; }
  uint64_t skipped() const { return skipped_; }
  // Payload bytes of every message handled.
  uint64_t bytes() const { return bytes_; }

  struct Link;
  struct Robot;
  // Handles one message (public for tests, which feed messages directly).
  void Handle(std::string_view subject, const std::map<std::string, std::string>& headers,
              const uint8_t* data, size_t size);

 private:
  bool HandleOne(void* msg);
  void CatchUpCatalogs(const std::vector<std::string>& filters, int64_t startNs);
  Robot& RobotNamed(std::string_view name);
  void OnMeta(Robot& r, std::string_view boot, uint64_t conn, const uint8_t* data, size_t size);
  void OnUplinkLoss(Robot& r, const uint8_t* data, size_t size);
  bool OnPacket(Robot& r, std::string_view token, const std::map<std::string, std::string>& h,
                const uint8_t* data, size_t size);

  ReaderConfig config_;
  Callbacks callbacks_;
  Link* link_ = nullptr;
  std::map<std::string, std::unique_ptr<Robot>, std::less<>> robots_;
  uint64_t messages_ = 0;
  uint64_t skipped_ = 0;
  uint64_t bytes_ = 0;
  bool stopAfter_ = false;
  bool catchingUp_ = false;  // only catalogs are taken, nothing is told
  int64_t dropBeforeNs_ = 0;  // messages stored earlier are not delivered (0: none)
};

}  // namespace quorl::nats
