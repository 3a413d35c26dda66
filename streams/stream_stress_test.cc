// One writer at full speed, with sizes that force wraps and drops, and
// readers in other threads using both catch-up rules: every packet a reader
// accepts must be intact. Once with the writer in a thread, once in another
// process sharing a memfd region. Bounded to about a second of writing.
// Then rounds that start close to the last sequence number, so that the
// writer renews the stream while readers copy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/region.h"
#include "streams/shared_access.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"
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
  StreamWriter s;
  if (!s.Attach(PacketStreamSet::At(base)->GetStream(0), base, kSetBytes)) return false;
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
    ok = s.Write(packet.data(), size, testing::PacketStamp(seq)) == 1;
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

// The renewal under way. Each round lays out a small stream whose newest is
// kBeforeRenewal short of the last sequence number and writes packets
// g = 1, 2, ... (g is in the payload, with a checksum) well past the
// renewal. A keeper, which the writer never gets more than kLead packets
// ahead of, must see every g exactly once and in order, across the renewal;
// a slow reader, which falls behind and meets packets dropped and renumbered
// under its copies, must accept only intact packets, g always rising.
constexpr int32_t kRenewData = 4096;
constexpr int32_t kRenewSlots = 16;
constexpr int32_t kRenewMaxPacket = 600;
constexpr int32_t kBeforeRenewal = 2000;
constexpr int32_t kRoundPackets = 4000;
constexpr int32_t kLead = 4;  // 4 packets of at most 600 bytes fit the area whatever the wrap
constexpr int kMaxRounds = 150;
constexpr auto kRenewTime = std::chrono::milliseconds(1500);
constexpr size_t kRenewSetBytes = RecordOffset(1) + kRenewData;

struct RoundControl {
  std::atomic<int32_t> kept{0};  // g of the last packet the keeper accepted
  std::atomic<bool> done{false};
};

// Reads the stream following renewals; calls accept(info) for each packet
// copied. A copy that fails while `newest` is below its packet was renewed
// under it and is looked up again; any other failure is a drop.
template <typename Accept>
void FollowStream(const PacketStream* s, const StreamBounds& bounds, const RoundControl& control,
                  Clock::time_point deadline, Accept accept, int64_t* drops) {
  std::vector<uint8_t> buffer(kRenewMaxPacket);
  PacketInfo info;
  info.data = buffer.data();
  int64_t cursor = 0;
  for (;;) {
    const bool finished = control.done.load(std::memory_order_acquire);
    int32_t c = 0;
    const bool any =
        s->FollowRenewal(cursor) && (c = static_cast<int32_t>(cursor), s->SeekOldest(c));
    if (!any) {
      if (finished || Clock::now() > deadline) return;
      // Nothing new: let the writer run (on a loaded machine it may share
      // this core).
      std::this_thread::yield();
      continue;
    }
    if (s->Read(c, info, kRenewMaxPacket, bounds)) {
      if (!accept(info)) return;
      cursor = int64_t{c} + 1;
    } else if (s->Newest() < c) {
      cursor = c;  // renewed under the copy: the same packet, renumbered
    } else {
      ++*drops;
      cursor = int64_t{c} + 1;
    }
  }
}

TEST(StreamStress, ReadersFollowARenewalWithNothingLostOrDamaged) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const auto until = Clock::now() + kRenewTime;
  int rounds = 0;
  int64_t slowChecked = 0, slowDrops = 0;
  for (; rounds < kMaxRounds && (rounds < 10 || Clock::now() < until); ++rounds) {
    SCOPED_TRACE(::testing::Message() << "round " << rounds);
    testing::TestMemory memory(kRenewSetBytes);
    uint8_t* base = memory.data();
    PacketStreamSet* set = PacketStreamSet::At(base);
    set->Init(base + RecordOffset(1), base + kRenewSetBytes);
    PacketStream* stream = set->GetStream(set->NewStream(kRenewData, kRenewSlots));
    testing::SetRawWord(stream, kStreamNewestOffset, kMax - kBeforeRenewal);
    StreamWriter writer;
    ASSERT_TRUE(writer.Attach(stream, base, kRenewSetBytes));
    StreamBounds bounds;
    ASSERT_TRUE(stream->SnapshotBounds(RecordOffset(0), kRenewSetBytes, &bounds));
    RoundControl control;
    // The readers end when the writer is done (it always says so); this
    // bound only ends a round whose writer died.
    const auto deadline = Clock::now() + std::chrono::seconds(120);

    std::string writerError;
    std::thread writing([&] {
      std::vector<uint8_t> packet(kRenewMaxPacket);
      // The keeper stopped when it took nothing for 10 s: a loaded machine
      // makes it slow, not stuck.
      int32_t seen = 0;
      auto progressed = Clock::now();
      for (int32_t g = 1; g <= kRoundPackets; ++g) {
        for (int32_t kept; g - (kept = control.kept.load(std::memory_order_acquire)) > kLead;) {
          if (kept != seen) {
            seen = kept;
            progressed = Clock::now();
          } else if (Clock::now() - progressed > std::chrono::seconds(10)) {
            writerError = "the keeper stopped at packet " + std::to_string(kept) + " of " +
                          std::to_string(g - 1) + " written (renewal after " +
                          std::to_string(kBeforeRenewal) + ")";
            control.done.store(true, std::memory_order_release);
            return;
          }
          std::this_thread::yield();
        }
        const int32_t size = testing::MakePacket(g, kRenewMaxPacket, packet.data());
        if (writer.Write(packet.data(), size, testing::PacketStamp(g)) != 1) {
          writerError = "write " + std::to_string(g) + " refused";
          break;
        }
      }
      control.done.store(true, std::memory_order_release);
    });

    std::string keeperError;
    int64_t keeperDrops = 0;
    std::thread keeping([&] {
      FollowStream(
          stream, bounds, control, deadline,
          [&](const PacketInfo& info) {
            int32_t g = 0;
            const int32_t expected = control.kept.load(std::memory_order_relaxed) + 1;
            if (!testing::VerifyPacket(info, kRenewMaxPacket, &g) || g != expected) {
              keeperError =
                  "expected packet " + std::to_string(expected) + ", got " + std::to_string(g);
              control.kept.store(kRoundPackets,
                                 std::memory_order_release);  // let the writer finish
              return false;
            }
            control.kept.store(g, std::memory_order_release);
            return true;
          },
          &keeperDrops);
    });

    std::string slowError;
    int64_t checked = 0, drops = 0;
    std::thread slow([&] {
      int32_t last = 0;
      FollowStream(
          stream, bounds, control, deadline,
          [&](const PacketInfo& info) {
            int32_t g = 0;
            if (!testing::VerifyPacket(info, kRenewMaxPacket, &g) || g <= last) {
              slowError = "packet " + std::to_string(g) + " after " + std::to_string(last) +
                          " read as true but is damaged or out of order";
              return false;
            }
            last = g;
            ++checked;
            for (uint32_t spin = testing::Mix(uint32_t(g)) % 2048; spin > 0; --spin)
              asm volatile("");
            return true;
          },
          &drops);
    });
    writing.join();
    keeping.join();
    slow.join();
    ASSERT_EQ(writerError, "");
    ASSERT_EQ(keeperError, "");
    ASSERT_EQ(slowError, "");
    EXPECT_EQ(keeperDrops, 0);
    EXPECT_EQ(control.kept.load(), kRoundPackets);
    EXPECT_EQ(writer.Renewals(), 1);
    slowChecked += checked;
    slowDrops += drops;
  }
  std::printf("%d rounds across a renewal; the slow reader checked %lld packets, %lld dropped\n",
              rounds, static_cast<long long>(slowChecked), static_cast<long long>(slowDrops));
  EXPECT_GT(slowChecked, 0);
}

}  // namespace
}  // namespace quorl
