// Where quorl-recv's packets go: JSON lines (host/jsonl_sink.h), text lines,
// the stream table or the stream list.
//
// Every sink writes to one FILE (standard output); the caller flushes it and
// checks it for errors. Thread safety: none; one thread drives a sink.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/jsonl_sink.h"
#include "host/packet_sink.h"
#include "host/session.h"
#include "tools/recv/options.h"

namespace quorl::recv {

// The sink interface and the JSON lines are the host library's, shared with
// quorl-bridge --jsonl and the hub's recorder.
using PacketSink = host::PacketSink;
using JsonlSink = host::JsonlSink;
using Clock = PacketSink::Clock;

// One line per packet of the chosen streams (by id, or by name once the
// catalog names a stream), with one trailing line end of the payload
// removed; prefixed by "ID: " or "NAME: " (as it was chosen) when more than
// one stream is chosen.
class TextSink : public PacketSink {
 public:
  TextSink(std::FILE* out, const std::vector<int>& streams, const std::vector<std::string>& names);
  void OnRobot(std::string_view robot) override { robot_.assign(robot); }
  bool Wants(const host::SessionPacket& packet) const override;
  void OnPacket(const host::SessionPacket& packet, uint64_t recvMicros) override;

 private:
  std::FILE* out_;
  std::string robot_;  // each line begins "ROBOT: " when set
  std::bitset<256> streams_;
  std::vector<std::string> names_;
  bool prefix_;
  std::string line_;
};

// Per-stream counters, redrawn once a second when `live` (a terminal), and
// a summary at the end.
//
// The live table fits the terminal's width (TIOCGWINSZ of `out`, else
// $COLUMNS, else 80; never below 80 columns): the name column takes what the
// fixed columns leave, longer names are cut with "~". Rates cover the time
// since the previous redraw, bytes with units (B/s, kB/s, MB/s, GB/s; 1 kB is
// 1000 bytes); each stream's last packet shows its robot time on UTC
// (HH:MM:SS.mmm; robot seconds before the daemon's clock is known).
//
// The summary's rates are packets per second of robot time, over the whole
// 1 s windows that a stream's packets span on each connection (counted from
// its first packet there; a window without packets counts as 0); its jitter
// is the standard deviation of the intervals between a stream's successive
// packets in robot time. Both come from the robot's clock, so a replay,
// paced or not, sums up as the live run did.
class TableSink : public PacketSink {
 public:
  TableSink(std::FILE* out, bool live, std::string source, Clock::time_point start);
  void OnRobot(std::string_view robot) override;
  void OnPacket(const host::SessionPacket& packet, uint64_t recvMicros) override;
  void OnLoss(const host::LossEvent& event) override;
  void OnConnect(const std::string& peer) override;
  void OnDisconnect() override { connected_ = false; }
  void OnBytes(size_t count) override { wireBytes_ += count; }
  void Tick(Clock::time_point now) override;
  void Finish(Clock::time_point now) override;
  bool AddSummaryLine(const std::string& line) override {
    summaryLines_.push_back(line);
    return true;
  }

 private:
  struct Stream {
    uint64_t packets = 0, bytes = 0, lost = 0;
    uint64_t decimated = 0;  // skipped by a hub for a rate cap
    uint64_t packetsBefore = 0, bytesBefore = 0, lostBefore = 0;  // at the previous redraw
    uint64_t lastRobotTimeUs = 0;  // of the latest packet
    int64_t lastUtcNs = 0;
    bool lastHasUtc = false;
    std::string name;
    // Intervals in robot time (Welford's running mean and sum of squares).
    bool hasLast = false;
    uint64_t lastRobotUs = 0;
    uint64_t intervals = 0;
    double intervalMean = 0, intervalM2 = 0;
    // 1 s windows of robot time: the current one and the whole ones before.
    bool inWindow = false;
    uint64_t windowOriginUs = 0, windowIndex = 0, windowPackets = 0;
    uint64_t windows = 0, windowSum = 0, windowMin = 0, windowMax = 0;
  };
  // The streams of one robot (of the daemon, when not reading a fleet).
  struct Source {
    std::string robot;
    std::array<Stream, 256> streams{};
    std::bitset<256> seen;
  };
  void Render(Clock::time_point now);
  void Summary(Clock::time_point now);
  static void CountTime(Stream* s, uint64_t robotUs);
  static void SetName(Stream* s, std::string_view name);

  std::FILE* out_;
  bool live_;
  std::string source_;
  Clock::time_point start_, lastRender_;
  // By robot name; the first one stands for the daemon until OnRobot.
  std::vector<std::unique_ptr<Source>> sources_;
  Source* current_;
  bool fleet_ = false;  // rows carry a robot column
  uint64_t wireBytes_ = 0, wireBytesBefore_ = 0;
  bool hasUtc_ = false;
  int64_t latestUtcNs_ = 0;  // of the latest packet with a UTC, for the header
  uint64_t connections_ = 0;
  bool connected_ = false;
  std::vector<std::string> summaryLines_;
  // A hub skipped packets for a rate cap: the summary shows a decimated
  // column (without, it stays as it was).
  bool anyDecimated_ = false;
};

// --list: the streams of the first catalog, with their rates, as a table
// or (jsonl) one JSON object per stream, written at the end. The rate is
// packets per second of robot time, counted over the first second of robot
// time after the catalog came (from the intervals between a stream's
// packets there, or its count over the window when it had one packet or
// none); the sink is done then, or kListWaitMillis
// after the catalog when its streams are quieter, or kNoCatalogMillis after
// the first tick without any catalog.
class ListSink : public PacketSink {
 public:
  static constexpr int kListWaitMillis = 3000;
  static constexpr int kNoCatalogMillis = 5000;
  ListSink(std::FILE* out, bool jsonl, Clock::time_point start)
      : out_(out), jsonl_(jsonl), start_(start) {}
  void OnPacket(const host::SessionPacket& packet, uint64_t recvMicros) override;
  void OnCatalog(const host::Session& session) override;
  void Tick(Clock::time_point now) override;
  bool Done() const override { return done_; }
  void Finish(Clock::time_point now) override;

 private:
  std::FILE* out_;
  bool jsonl_;
  Clock::time_point start_;
  bool haveCatalog_ = false;
  std::vector<host::StreamInfo> catalog_;
  Clock::time_point catalogAt_;
  bool counting_ = false;
  uint64_t firstUs_ = 0, lastUs_ = 0;
  std::array<uint64_t, 256> packets_{};
  std::array<uint64_t, 256> earliestUs_{}, latestUs_{};  // per stream, in the window
  bool done_ = false;
};

// Shows nothing: --quiet without --text or --jsonl.
class NullSink : public PacketSink {
 public:
  void OnPacket(const host::SessionPacket&, uint64_t) override {}
};

// The sink that `options` asks for.
std::unique_ptr<PacketSink> MakeSink(const Options& options, std::FILE* out, bool outIsTerminal,
                                     Clock::time_point start);

}  // namespace quorl::recv
