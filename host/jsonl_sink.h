// Packets and losses as JSON lines, the format of quorl-recv --jsonl and of
// quorl-bridge --jsonl: one object per packet and one per stream whose lost
// count rose, each on a line of its own (host/json_text.h gives their keys).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/packet_sink.h"
#include "host/session.h"

namespace quorl::host {

// A packet as one JSON line: the wire's keys, then what the session knows
// of it as AppendJsonLine (host/json_text.h) writes them: "name",
// "t_robot_us", "t_utc", "t_recv" (`recvMicros`) and "fields" when its
// encoding gives them.
void AppendJsonLine(const SessionPacket& packet, uint64_t recvMicros, std::string* out);

// One JSON line per packet, and a loss line per stream whenever its lost
// (or, through a hub's rate cap, its decimated) count rose. The loss lines of one record come out in stream order, before
// the packet that follows them. Writes to `out`; the caller flushes it and
// checks it for errors.
class JsonlSink : public PacketSink {
 public:
  explicit JsonlSink(std::FILE* out) : out_(out) { pending_.reserve(256); }
  void OnRobot(std::string_view robot) override { robot_.assign(robot); }
  void OnPacket(const SessionPacket& packet, uint64_t recvMicros) override;
  void OnLoss(const LossEvent& event) override;
  void Flush() override { WriteLosses(); }
  void Finish(Clock::time_point) override { WriteLosses(); }

 private:
  struct Loss {
    std::string robot;
    uint8_t stream = 0;
    std::string name;
    uint64_t lost = 0, total = 0;
    uint64_t decimated = 0, decimatedTotal = 0;  // a hub's rate cap skipped these
  };
  void WriteLosses();

  std::FILE* out_;
  std::string line_;
  std::string robot_;  // empty for a daemon's own connection
  std::vector<Loss> pending_;
  size_t pendingCount_ = 0;
};

}  // namespace quorl::host
