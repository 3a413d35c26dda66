// One writer at full speed, with sizes that force wraps and drops, and
// readers in other threads using both catch-up rules: every packet a reader
// accepts must be intact. Once with the writer in a thread, once in another
// process sharing a memfd region. Bounded to about a second of writing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/region.h"
#include "streams/shared_access.h"
#include "streams/stream_set.h"
#include "streams/test_packets.h"
#include "streams/test_region.h"

namespace quorl {
namespace {

using namespace layout;
using Clock = std::chrono::steady_clock;

constexpr int32_t kDataBytes = 16384;
constexpr int32_t kSlots = 64;
constexpr int32_t kMaxPacket = 3000;
constexpr int32_t kMaxPackets = 50'000'000;
constexpr auto kWriteTime = std::chrono::milliseconds(1000);
constexpr auto kReaderDeadline = std::chrono::seconds(40);  // only if the writer never finishes
// The writer goes on past kWriteTime until every reader has checked this
// many packets (at most until kWriteLimit), so that a loaded machine that
// starves a reader thread for a while cannot make the test fail.
constexpr int64_t kMinChecked = 100;
constexpr int32_t kReaders = 4;
constexpr auto kWriteLimit = std::chrono::seconds(20);

// The shared bytes: a set with one record and the data area, then three
// control words (done, packets written, readers that checked enough) that
// only the test uses.
constexpr size_t kSetBytes = RecordOffset(1) + kDataBytes;
constexpr size_t kControl = (kSetBytes + 63) / 64 * 64;
constexpr size_t kSharedBytes = kControl + 64;

std::atomic_ref<int32_t> Done(uint8_t* base) { return shared::Word(base, kControl); }
std::atomic_ref<int32_t> Written(uint8_t* base) { return shared::Word(base, kControl + 4); }
std::atomic_ref<int32_t> Satisfied(uint8_t* base) { return shared::Word(base, kControl + 8); }

PacketStream* LayOut(uint8_t* base) {
  PacketStreamSet* set = PacketStreamSet::At(base);
  set->Init(base + RecordOffset(1), base + kSetBytes);
  set->NewStream(kDataBytes, kSlots);
  return set->GetStream(0);
}

// Writes packets 1, 2, ... for kWriteTime; false if a write was refused.
bool RunWriter(uint8_t* base) {
  PacketStream* s = PacketStreamSet::At(base)->GetStream(0);
  std::vector<uint8_t> packet(kMaxPacket);
  const auto until = Clock::now() + kWriteTime;
  const auto limit = Clock::now() + kWriteLimit;
  auto goOn = [&] {
    const auto now = Clock::now();
    return now < limit &&
           (now < until || Satisfied(base).load(std::memory_order_relaxed) < kReaders);
  };
  bool ok = true;
  int32_t seq = 0;
  while (ok && seq < kMaxPackets && (seq % 1024 != 0 || goOn())) {
    ++seq;
    const int32_t size = testing::MakePacket(seq, kMaxPacket, packet.data());
    ok = s->Write(packet.data(), size, testing::PacketStamp(seq)) == 1;
  }
  Written(base).store(seq, std::memory_order_relaxed);
  Done(base).store(1, std::memory_order_release);
  return ok;
}

struct ReaderResult {
  int64_t checked = 0;
  int64_t failed = 0;
  int64_t caughtUp = 0;  // times the catch-up rule moved the cursor
  std::string error;
};

enum class Rule { kNewest, kOldest };

// A slow reader describes each packet first and dawdles between packets, so
// it falls behind the ring and meets packets that are dropped under it.
ReaderResult RunReader(uint8_t* base, Rule rule, bool slow) {
  const PacketStream* s = PacketStreamSet::At(base)->GetStream(0);
  StreamBounds bounds;
  ReaderResult r;
  if (!s->SnapshotBounds(RecordOffset(0), kSetBytes, &bounds)) {
    r.error = "bounds";
    return r;
  }
  std::vector<uint8_t> buffer(kMaxPacket);
  PacketInfo info;
  info.data = buffer.data();
  int32_t cursor = 0, last = 0;
  const auto deadline = Clock::now() + kReaderDeadline;
  for (;;) {
    const bool finished = Done(base).load(std::memory_order_acquire) != 0;
    const int32_t before = cursor;
    const bool any = rule == Rule::kNewest ? s->SeekNewest(cursor) : s->SeekOldest(cursor);
    if (cursor != before) ++r.caughtUp;
    if (!any) {
      if (finished) break;
      if (Clock::now() > deadline) {
        r.error = "writer never finished";
        break;
      }
      continue;
    }
    if (slow && s->GetInfo(cursor, info, bounds) &&
        (info.size != testing::PacketSize(cursor, kMaxPacket) ||
         info.timestamp != testing::PacketStamp(cursor))) {
      r.error = "GetInfo of packet " + std::to_string(cursor) + " described another packet";
      break;
    }
    if (s->Read(cursor, info, kMaxPacket, bounds)) {
      int32_t seq = 0;
      if (!testing::VerifyPacket(info, kMaxPacket, &seq) || seq != cursor || seq <= last) {
        r.error = "packet " + std::to_string(cursor) + " read as true but is damaged";
        break;
      }
      last = seq;
      if (++r.checked == kMinChecked) Satisfied(base).fetch_add(1, std::memory_order_relaxed);
    } else {
      ++r.failed;
    }
    ++cursor;
    if (slow) {
      for (uint32_t spin = testing::Mix(uint32_t(cursor)) % 4096; spin > 0; --spin) {
        asm volatile("");
      }
    }
  }
  return r;
}

// Runs four readers against the stream at `base` until the writer is done.
void RunReadersAndCheck(uint8_t* base) {
  struct Reader {
    Rule rule;
    bool slow;
    ReaderResult result;
  };
  std::vector<Reader> readers = {{Rule::kNewest, false, {}},
                                 {Rule::kNewest, true, {}},
                                 {Rule::kOldest, false, {}},
                                 {Rule::kOldest, true, {}}};
  std::vector<std::thread> threads;
  for (Reader& r : readers) {
    threads.emplace_back([&r, base] { r.result = RunReader(base, r.rule, r.slow); });
  }
  for (std::thread& t : threads) t.join();
  int64_t total = 0;
  std::printf("writer wrote %d packets\n", Written(base).load());
  for (const Reader& r : readers) {
    std::printf("reader (%s%s): %lld packets checked, %lld reads failed, %lld catch-ups\n",
                r.rule == Rule::kNewest ? "newest" : "oldest", r.slow ? ", slow" : "",
                static_cast<long long>(r.result.checked), static_cast<long long>(r.result.failed),
                static_cast<long long>(r.result.caughtUp));
    EXPECT_EQ(r.result.error, "");
    EXPECT_GE(r.result.checked, kMinChecked);
    total += r.result.checked;
  }
  EXPECT_GE(total, 1000);
  EXPECT_GE(Written(base).load(), 2000);
}

TEST(StreamStress, ReadersInOtherThreadsAcceptOnlyIntactPackets) {
  testing::TestMemory memory(kSharedBytes);
  LayOut(memory.data());
  bool writerOk = false;
  std::thread writer([&] { writerOk = RunWriter(memory.data()); });
  RunReadersAndCheck(memory.data());
  writer.join();
  EXPECT_TRUE(writerOk);
}

TEST(StreamStress, ReadersAcceptOnlyIntactPacketsFromAWriterInAnotherProcess) {
  RCRegion* region = RCRegion::Create(kSharedBytes);
  ASSERT_NE(region, nullptr);
  uint8_t* base = region->DataAddress();
  LayOut(base);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunWriter(base) ? 0 : 1);
  RunReadersAndCheck(base);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  region->DropReference();
}

}  // namespace
}  // namespace quorl
