/*
 * Builds packet sequences for quorl-recv tests, runs the binary as a child process and checks the
 * JSON lines it prints. Demo and meta packets carry their own timestamps; Frame cuts an already
 * encoded byte sequence into blocks. Child sends the program's stdout and stderr to files, and
 * Wait reads them back once the process has ended. ExpectJsonLines then compares that output with
 * the packets in order, while WithoutRecvTime prepares outputs for comparison with each other.
 */
#include "tests/support/recv_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorl::recv::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<uint8_t> FromBase64(const std::string& text) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    // Each character adds 6 bits, and a byte leaves once 8 are waiting. "TQ==" gives 19 and 16, so
    // bits is 1232 with count 12; shifting right by 4 yields 77, 'M', and the 4 spare bits are
    // dropped. Older bits may stay in the word, since the cast to uint8_t cuts them off.
    bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

std::vector<TestPacket> DemoPackets(uint32_t first_counter, size_t per_stream, uint32_t time) {
  std::vector<TestPacket> packets;
  for (size_t i = 0; i < per_stream; ++i) {
    for (uint8_t stream : {1, 2, 190}) {
      const uint32_t counter = first_counter + static_cast<uint32_t>(i);
      packets.push_back(
          {stream, time, host::testing::CounterPayload(counter, (counter * 7 + stream) % 60)});
      // Time advances per packet, not per round, so neighbouring packets differ in timestamp; one
      // round of three streams moves it by 2991.
      time += 997;
    }
  }
  return packets;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& sequence) {
  std::vector<size_t> cuts;
  // Cuts ignore packet bounds and stay strictly inside the sequence: 999 bytes give 333 and 666,
  // with none at the end.
  for (size_t at = 333; at < sequence.size(); at += 333) cuts.push_back(at);
  return host::testing::Blocks(sequence, 1, cuts);
}

void ExpectJsonLines(const std::string& out, const std::vector<TestPacket>& want) {
  const auto lines = Lines(out);
  // Stops here on a mismatch, because the loop indexes want by line number. An ASSERT leaves only
  // this function, not the calling test.
  ASSERT_EQ(lines.size(), want.size());
  std::map<int, uint32_t> next_counter;
  for (size_t i = 0; i < lines.size(); ++i) {
    // ordered_json keeps the keys as printed; plain json would sort them and hide a wrong order.
    const auto json = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    const std::vector<std::string> first = {"sender",     "stream", "size",  "timestamp",
                                            "payload",    "name",   "t_robot_us", "t_utc",
                                            "t_recv"};
    ASSERT_GE(keys.size(), first.size()) << lines[i];
    // Only the leading keys are fixed, so a line may carry further members after t_recv.
    ASSERT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first.size()), first);
    const auto payload = FromBase64(json["payload"].get<std::string>());
    EXPECT_EQ(json["sender"], 1);
    EXPECT_EQ(json["stream"], want[i].stream) << "line " << i;
    EXPECT_EQ(json["size"], want[i].payload.size()) << "line " << i;
    EXPECT_EQ(json["timestamp"], want[i].timestamp) << "line " << i;
    EXPECT_EQ(payload, want[i].payload) << "line " << i;
    ASSERT_GE(payload.size(), 4u);
    const int stream = json["stream"];
    const uint32_t counter = wire::GetU32(payload.data());
    // A stream's first packet sets its starting counter, so a run may begin at any value; later
    // ones must each be one higher.
    if (next_counter.count(stream) != 0) {
      EXPECT_EQ(counter, next_counter[stream]) << "line " << i;
    }
    next_counter[stream] = counter + 1;
  }
}

std::string WithoutRecvTime(const std::string& out) {
  std::string stripped;
  for (const std::string& line : Lines(out)) {
    auto json = nlohmann::ordered_json::parse(line);
    json.erase("t_recv");
    // Lines are serialised again, which can change their spacing, so both outputs being compared
    // should pass through this function.
    stripped += json.dump() + "\n";
  }
  return stripped;
}

namespace {

TestPacket Meta(uint32_t stamp, const uint8_t* record, size_t size) {
  // The encoders' size arrives here unchecked, and 0 counts as failure. Throwing stops the test
  // from sending an empty record.
  if (size == 0) throw std::runtime_error("a meta record did not fit");
  return {meta::kStreamId, stamp, std::vector<uint8_t>(record, record + size)};
}

}  // namespace

TestPacket MetaHello(uint32_t stamp) {
  uint8_t buffer[512];
  // The encoder call is an argument, so it has filled the buffer before Meta's body copies from
  // it.
  return Meta(stamp, buffer,
              meta::EncodeHello({"quorl 0.1.0", 0x9f3c01d2aa4e7b10, 1}, buffer, sizeof buffer));
}

TestPacket MetaCatalog(uint64_t seq, const std::vector<meta::CatalogEntry>& entries,
                       uint32_t stamp) {
  std::vector<uint8_t> buffer(meta::kMaxCatalogPart);
  return Meta(stamp, buffer.data(),
              meta::EncodeCatalog(seq, 0, 1, entries.data(), entries.size(), buffer.data(),
                                  buffer.size()));
}

TestPacket MetaClock(uint64_t mono_us, int64_t utc_ns) {
  uint8_t buffer[256];
  return Meta(static_cast<uint32_t>(mono_us), buffer,
              meta::EncodeClock(mono_us, utc_ns, buffer, sizeof buffer));
}

TestPacket MetaLoss(const std::vector<meta::StreamCounts>& streams, uint32_t stamp) {
  // Room grows with the number of streams: three get 64 + 384 = 448 bytes.
  std::vector<uint8_t> buffer(64 + 128 * streams.size());
  return Meta(stamp, buffer.data(),
              meta::EncodeLoss(streams.data(), streams.size(), buffer.data(), buffer.size()));
}

TestPacket MetaGone(const meta::StreamCounts& stream, uint32_t stamp) {
  uint8_t buffer[256];
  return Meta(stamp, buffer, meta::EncodeGone(stream, buffer, sizeof buffer));
}

Child::Child(const std::vector<std::string>& args, const std::string& dir) {
  // Numbers the runs across all Child objects of the test program, so several in one directory
  // keep separate output files. The counter has no lock, so construct them from one thread at a
  // time.
  static int runs = 0;
  const std::string base = dir + "/run" + std::to_string(runs++);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  std::vector<std::string> all = {QUORL_RECV_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must not change or go away before exec.
  // The array is built before fork because allocating is not async-signal-safe.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  start_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) {  // only async-signal-safe calls until exec
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; Wait then reports status 127. _exit skips the exit handlers
    // and stdio buffers copied from the test process.
    _exit(127);
  }
}

void Child::Signal(int signal) { kill(pid_, signal); }

// Polls instead of blocking so that the limit can be enforced; it counts from construction, not
// from this call. Call it once per Child, since it reaps the process.
Outcome Child::Wait(std::chrono::seconds limit) {
  Outcome outcome;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start_ > limit) {
      kill(pid_, SIGKILL);
      // Collects the killed process, so the status below becomes 128 + 9 = 137.
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "quorl-recv did not end within " << limit.count() << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.took = std::chrono::steady_clock::now() - start_;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read only after the process has ended, so the files hold all it wrote.
  outcome.out = ReadFile(out_path_);
  outcome.err = ReadFile(err_path_);
  return outcome;
}

}  // namespace quorl::recv::testing
