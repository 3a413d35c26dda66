// Running the quorl-recv binary in tests, and the byte streams they serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "host/test_encoder.h"
#include "net/meta_format.h"

namespace quorl::recv::testing {

using host::testing::TestPacket;

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);
std::vector<uint8_t> FromBase64(const std::string& text);

// Packets like the daemon's demo: streams 1, 2 and 190 in turn, each payload
// opening with the stream's u32 sequence counter, sizes from 4 to 63 bytes.
std::vector<TestPacket> DemoPackets(uint32_t first_counter, size_t per_stream, uint32_t time);
// Blocks of SenderID 1 with a flush every 333 bytes.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& sequence);

// Each JSON line must be the packet at its place, with its keys in fixed
// order and the payload counters of each stream in sequence.
void ExpectJsonLines(const std::string& out, const std::vector<TestPacket>& want);

// The output with every line's "t_recv" member taken out: a replay knows
// when each connection began, not when each read came.
std::string WithoutRecvTime(const std::string& out);

// Meta records as packets of the meta stream, stamped `stamp`.
TestPacket MetaHello(uint32_t stamp);
TestPacket MetaCatalog(uint64_t seq, const std::vector<meta::CatalogEntry>& entries,
                       uint32_t stamp);
// Stamped with mono_us's low 32 bits, as the daemon stamps it.
TestPacket MetaClock(uint64_t mono_us, int64_t utc_ns);
TestPacket MetaLoss(const std::vector<meta::StreamCounts>& streams, uint32_t stamp);
TestPacket MetaGone(const meta::StreamCounts& stream, uint32_t stamp);

struct Outcome {
  int status = -1;
  std::string out, err;
  std::chrono::steady_clock::duration took{};
};

// One run of the quorl-recv binary, its output captured in files in `dir`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& dir);
  void Signal(int signal);
  // Where its standard output and error go, to be read while it runs.
  const std::string& out_path() const { return out_path_; }
  const std::string& err_path() const { return err_path_; }
  // Waits for the exit; a run that outlives `limit` is killed and fails.
  Outcome Wait(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorl::recv::testing
