#include "apps/hub/backlog.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorl::hub {
namespace {

// Payload k: its size and bytes derive from k, so a torn or misplaced entry
// shows.
uint32_t SizeOf(uint32_t k) { return (k * 7919) % 3000; }
void Fill(uint32_t k, std::vector<uint8_t>* p) {
  p->resize(SizeOf(k));
  for (size_t i = 0; i < p->size(); ++i) (*p)[i] = static_cast<uint8_t>(k + i);
}

TEST(HubBacklog, WrapsManyTimesKeepingEveryLiveEntryIntactAndSeekMatchesAScan) {
  // A ring of a power of two (offsets by a mask) and of another size.
  for (const size_t capacity :
       {Backlog::kMinCapacity, Backlog::kMinCapacity + 21 * Backlog::kAlign}) {
    SCOPED_TRACE(capacity);
    Backlog log(capacity, 0);
    std::vector<uint64_t> evictedTimes;
    log.SetEvictHook([&](const Entry& e) {
      if (e.kind == EntryKind::kPacket) evictedTimes.push_back(e.robotUs);
    });
    std::vector<uint8_t> p;
    constexpr uint32_t kCount = 5000;  // about 7 MB through a 1 MiB ring
    for (uint32_t k = 0; k < kCount; ++k) {
      Fill(k, &p);
      // Times rise with a jitter, as streams interleave: keyUs is their maximum.
      const uint64_t t = 1000 + k * 10 + (k % 3 == 0 ? 25 : 0);
      ASSERT_TRUE(log.Append(EntryKind::kPacket, static_cast<uint8_t>(k), 1,
                             static_cast<uint32_t>(t), t, p.data(),
                             static_cast<uint32_t>(p.size())));
    }
    // Evicted oldest first, each once; the live ones follow without a gap.
    std::vector<Entry> live;
    Entry e;
    for (uint64_t pos = log.tail(); log.At(pos, &e); pos = e.next) {
      if (e.kind == EntryKind::kPacket) live.push_back(e);
    }
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(evictedTimes.size() + live.size(), kCount);
    EXPECT_LE(log.used(), log.capacity());
    for (size_t i = 0; i < live.size(); ++i) {
      const uint32_t k = static_cast<uint32_t>(evictedTimes.size() + i);
      Fill(k, &p);
      ASSERT_EQ(live[i].size, p.size()) << k;
      ASSERT_EQ(std::vector<uint8_t>(live[i].payload, live[i].payload + live[i].size), p) << k;
      ASSERT_EQ(live[i].wire, static_cast<uint8_t>(k));
    }
    // Seek against a scan, before, inside and past the live span.
    const uint64_t first = live.front().keyUs, last = live.back().keyUs;
    for (uint64_t t :
         {uint64_t{0}, first, first + 1, (first + last) / 2, last - 1, last, last + 1}) {
      uint64_t expected = log.head();
      for (const Entry& x : live) {
        if (x.keyUs >= t) {
          expected = x.pos;
          break;
        }
      }
      EXPECT_EQ(log.Seek(t), expected) << t;
    }
  }
}

TEST(HubBacklog, AgeLimitEvictsWhatIsOlderThanTheNewestByMoreThanIt) {
  Backlog log(Backlog::kMinCapacity, 1000);
  const uint8_t byte = 0;
  for (uint64_t t = 0; t <= 5000; t += 100) {
    ASSERT_TRUE(log.Append(EntryKind::kPacket, 1, 1, 0, t, &byte, 1));
  }
  Entry e;
  ASSERT_TRUE(log.At(log.tail(), &e));
  EXPECT_EQ(e.keyUs, 4000u);
  EXPECT_EQ(log.Seek(4500), log.Seek(4401));
}

TEST(HubBacklog, RefusesAPayloadAboveAQuarterOfItsRing) {
  Backlog log(Backlog::kMinCapacity, 0);
  std::vector<uint8_t> big(log.capacity() / 4 + 1);
  EXPECT_FALSE(
      log.Append(EntryKind::kPacket, 1, 1, 0, 0, big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_EQ(log.head(), 0u);
}

}  // namespace
}  // namespace quorl::hub
