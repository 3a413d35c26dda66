// A byte budget for one client: at most `kbps` of packet bytes a second,
// shared among its streams by priority, for a link that cannot take all.
//
// Tokens (bytes) accrue at the budget's rate up to 100 ms of it (at least
// kMinBurst); a packet goes when the tokens cover it (a packet larger than
// the burst goes once the bucket is full, leaving a debt). The streams are
// ranked: by priority (higher first), then by the bytes a second they
// offered lately (smaller first, so small low-rate streams lead by
// default). The stream of rank r of n may spend only the tokens above
// r/n of the burst: when the link is short, the lower ranks find the bucket
// below their share first; one of their packets larger than half what
// they may spend goes once the tokens above their share reach that half
// (waiting for all of it would starve them: the small streams above never
// let the bucket fill entirely). What it takes beyond its share is a debt
// paid from the tokens that come above that share, so the ranks above
// keep theirs, and its rank and the ones below wait until it is paid. At
// the packet the client's cursor is at:
//   - older than its stream's age limit (behind the newest packet): drop it,
//     it would arrive stale;
//   - covered, and no packet of a higher rank waits: send it;
//   - otherwise, the top rank: wait for the tokens (ReadyAt), keeping the
//     most important stream whole and fresh;
//   - otherwise, a lower rank: hold it in its stream's slot (Hold) and step
//     the cursor on, so that the streams behind it are not held up.
// A stream has one slot: its newest packet not yet sent. A newer packet of
// the stream replaces the one held (the hub drops that, Discard), so a
// stream's packets go in their order and what waits is the freshest. The
// held packets go in rank order as the tokens allow (NextHeld), before the
// cursor's packets of lower ranks; one older than its stream's age limit
// is dropped instead. Every drop is the hub's to count as dropped.
//
// Thread safety: none (the hub's loop). Memory: fixed, but for each
// stream's slot, which grows to its largest packet held (at most twice
// that, at most the largest packet there is) and is reused; nothing per
// packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorl::hub {

class Budget {
 public:
  enum class Verdict { kSend, kWait, kHold, kDrop };
  // What to do with a held packet NextHeld names.
  enum class Due { kNone, kSend, kDrop };
  struct Held {
    uint8_t wire = 0;
    uint32_t stamp = 0;
    uint64_t robotUs = 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
  };
  static constexpr uint64_t kBurstUs = 100'000;
  static constexpr uint64_t kMinBurst = 4096;
  static constexpr uint64_t kDefaultMaxAgeUs = 1'000'000;
  static constexpr uint64_t kRankEveryUs = 100'000;
  static constexpr int kAllRanks = 256;

  // 0: no budget, every packet goes (and the held ones, at once). The
  // bucket starts full.
  void Set(uint64_t kbps);
  bool on() const { return bytesPerSec_ != 0; }
  // Higher goes first; default 0.
  void SetPriority(uint8_t wire, int priority) { streams_[wire].priority = priority; }
  // How far behind the newest packet one of this stream's may be sent.
  void SetMaxAge(uint8_t wire, uint64_t us) { streams_[wire].maxAgeUs = us; }

  // The packet at the cursor: `size` bytes framed of stream `wire`, `ageUs`
  // of robot time behind the newest packet, at the local clock `nowUs`.
  // The stream holds no packet (the caller Discards it first).
  Verdict Decide(uint8_t wire, size_t size, uint64_t ageUs, uint64_t nowUs);
  // The local time at which a packet of `size` bytes told to wait is
  // covered.
  uint64_t ReadyAt(size_t size) const;
  // The stream's rank as last computed (0 the first).
  int Rank(uint8_t wire) const { return streams_[wire].rank; }

  // Keeps a copy of a packet told kHold (`framed` its size framed). False
  // when it is larger than any packet can be: the caller drops it.
  bool Hold(uint8_t wire, uint32_t stamp, uint64_t robotUs, const uint8_t* payload,
            uint32_t size, size_t framed);
  // Frees the stream's slot: whether it held a packet (to be counted).
  bool Discard(uint8_t wire);
  bool holding() const { return held_ != 0; }
  bool Holds(uint8_t wire) const { return streams_[wire].held; }
  // The first held packet, in rank order, of the ranks before `rank`:
  // kDrop when it is older than its age limit (`latestUs` the newest
  // packet's robot time), kSend when the tokens cover it, kNone when there
  // is none or the first is not covered yet (the ones after it wait behind
  // it). The caller sends or drops it, then Releases it.
  Due NextHeld(int rank, uint64_t latestUs, uint64_t nowUs, Held* held);
  // The packet NextHeld named went (its tokens are spent) or was dropped.
  void Release(uint8_t wire, bool sent);
  // The local time at which the tokens cover the first held packet.
  uint64_t HeldReadyAt() const;

 private:
  struct Stream {
    int priority = 0;
    uint64_t maxAgeUs = kDefaultMaxAgeUs;
    uint64_t offered = 0;   // bytes since the last ranking
    double rate = 0;        // bytes a second, smoothed
    bool seen = false;
    int rank = 0;
    // Its slot: the packet held, as copied into slots_[wire].
    bool held = false;
    uint32_t heldStamp = 0;
    uint32_t heldSize = 0;
    size_t heldFramed = 0;
    uint64_t heldRobotUs = 0;
  };
  void Tick(uint8_t wire, uint64_t nowUs);
  void Refill(uint64_t nowUs);
  void Rerank(uint64_t nowUs);
  // The tokens a packet of `size` framed bytes of `s` needs to go: its
  // rank's share, and what it takes of the tokens above it.
  double Reserve(const Stream& s) const;
  bool Covered(const Stream& s, size_t size) const;
  void Spend(const Stream& s, size_t size);
  double Need(const Stream& s, size_t size) const;
  // The first held packet's wire, in rank order, before `rank`; -1: none.
  int FirstHeld(int rank) const;

  uint64_t bytesPerSec_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  // What lower ranks' packets larger than their span owe (Spend), paid
  // from the tokens above debtFloor_; the ranks from debtRank_ on wait
  // until it is.
  double debt_ = 0;
  double debtFloor_ = 0;
  int debtRank_ = kAllRanks;
  uint64_t lastUs_ = 0;
  bool started_ = false;
  uint64_t rankedUs_ = 0;
  int ranked_ = 1;  // the streams ranked
  std::array<uint8_t, 256> order_{};  // the wires by rank
  int held_ = 0;  // the streams holding a packet
  std::array<Stream, 256> streams_{};
  std::array<std::vector<uint8_t>, 256> slots_{};
};

}  // namespace quorl::hub
