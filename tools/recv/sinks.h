// Where quorl-recv's packets go: JSON lines, text lines or the stream table.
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

#include "host/decoder.h"
#include "tools/recv/options.h"

namespace quorl::recv {

using Clock = std::chrono::steady_clock;

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Whether the packet counts for --count (and is shown).
  virtual bool Wants(const host::Packet&) const { return true; }
  virtual void OnPacket(const host::Packet& packet) = 0;
  // A connection was made (live) or begins (replay); `bytes` received on
  // the current connection so far grow through OnBytes.
  virtual void OnConnect(const std::string& /*peer*/) {}
  virtual void OnBytes(size_t /*count*/) {}
  // Called about once a second, and at the end.
  virtual void Tick(Clock::time_point /*now*/) {}
  virtual void Finish(Clock::time_point /*now*/) {}
};

class JsonlSink : public PacketSink {
 public:
  explicit JsonlSink(std::FILE* out) : out_(out) {}
  void OnPacket(const host::Packet& packet) override;

 private:
  std::FILE* out_;
  std::string line_;
};

// One line per packet of the chosen streams, with one trailing line end of
// the payload removed; prefixed by "ID: " when more than one stream is chosen.
class TextSink : public PacketSink {
 public:
  TextSink(std::FILE* out, const std::vector<int>& streams);
  bool Wants(const host::Packet& packet) const override { return streams_[packet.stream]; }
  void OnPacket(const host::Packet& packet) override;

 private:
  std::FILE* out_;
  std::bitset<256> streams_;
  bool prefix_;
  std::string line_;
};

// Per-stream counters, redrawn once a second when `live` (a terminal), and
// printed once as a summary at the end.
class TableSink : public PacketSink {
 public:
  TableSink(std::FILE* out, bool live, std::string source, Clock::time_point start);
  void OnPacket(const host::Packet& packet) override;
  void OnConnect(const std::string& peer) override;
  void OnBytes(size_t count) override { wire_bytes_ += count; }
  void Tick(Clock::time_point now) override;
  void Finish(Clock::time_point now) override;

 private:
  struct Stream {
    uint64_t packets = 0, bytes = 0;
    uint64_t packets_before = 0, bytes_before = 0;  // at the previous redraw
    uint32_t last_timestamp = 0;
  };
  void Render(Clock::time_point now, bool summary);

  std::FILE* out_;
  bool live_;
  std::string source_;
  Clock::time_point start_, last_render_;
  std::array<Stream, 256> streams_{};
  std::bitset<256> seen_;
  uint64_t wire_bytes_ = 0;
  uint64_t connections_ = 0;
};

// Shows nothing: --quiet without --text or --jsonl.
class NullSink : public PacketSink {
 public:
  void OnPacket(const host::Packet&) override {}
};

// The sink that `options` asks for.
std::unique_ptr<PacketSink> MakeSink(const Options& options, std::FILE* out, bool out_is_terminal,
                                     Clock::time_point start);

}  // namespace quorl::recv
