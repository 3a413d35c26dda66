// Where a session's packets go: the one interface that every consumer of a
// host::Session implements (quorl-recv's outputs and its MCAP writer, the
// bridge's --jsonl, the hub's recorder), so that a live connection, a
// replay or a JetStream reader drives any of them alike.
//
// Contract: one thread drives a sink. Per connection: OnConnect, then
// OnPacket, OnLoss and OnCatalog as the session decodes them, Flush once the
// bytes of a read are all taken, OnDisconnect when it ends; Finish once, at
// the end of the run. A sink keeps nothing of a packet past OnPacket (the
// session reuses the bytes). Every call but OnPacket has a default that
// does nothing, so a sink names only what it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/session.h"

namespace quorl::host {

class PacketSink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PacketSink() = default;
  // The robot that the packets and losses after this call come from, when
  // a fleet is read from JetStream; never called otherwise. Every row then
  // carries the robot.
  virtual void OnRobot(std::string_view /*robot*/) {}
  // Whether the packet counts (for a run's --count) and is shown.
  virtual bool Wants(const SessionPacket&) const { return true; }
  // A packet, received at `recvMicros` since the Unix epoch.
  virtual void OnPacket(const SessionPacket& packet, uint64_t recvMicros) = 0;
  // One stream's entry of a loss record, or a stream that went.
  virtual void OnLoss(const LossEvent& /*event*/) {}
  // The session installed a new catalog.
  virtual void OnCatalog(const Session& /*session*/) {}
  // The bytes of one read are all taken.
  virtual void Flush() {}
  // A connection was made (live) or begins (replay); `bytes` received on
  // the current connection so far grow through OnBytes.
  virtual void OnConnect(const std::string& /*peer*/) {}
  virtual void OnDisconnect() {}
  virtual void OnBytes(size_t /*count*/) {}
  // Called about once a second, and at the end.
  virtual void Tick(Clock::time_point /*now*/) {}
  // True once the sink has all it needs: the run ends as done.
  virtual bool Done() const { return false; }
  virtual void Finish(Clock::time_point /*now*/) {}
  // A line for the summary that Finish writes; false when the sink writes
  // none (the caller then tells it otherwise).
  virtual bool AddSummaryLine(const std::string& /*line*/) { return false; }
};

}  // namespace quorl::host
