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
// let the bucket fill entirely). At the packet the client's cursor is at:
//   - older than its stream's age limit (behind the newest packet): drop it,
//     it would arrive stale;
//   - covered: send it;
//   - not covered, the top rank: wait for the tokens (ReadyAt), keeping the
//     most important stream whole and fresh;
//   - not covered, a lower rank: drop it, so that the tokens go to the
//     packets behind it.
// Every drop is the hub's to count as dropped for the client.
//
// Thread safety: none (the hub's loop). Memory: fixed; nothing per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorl::hub {

class Budget {
 public:
  enum class Verdict { kSend, kWait, kDrop };
  static constexpr uint64_t kBurstUs = 100'000;
  static constexpr uint64_t kMinBurst = 4096;
  static constexpr uint64_t kDefaultMaxAgeUs = 1'000'000;
  static constexpr uint64_t kRankEveryUs = 100'000;

  // 0: no budget, every packet goes. The bucket starts full.
  void Set(uint64_t kbps);
  bool on() const { return bytesPerSec_ != 0; }
  // Higher goes first; default 0.
  void SetPriority(uint8_t wire, int priority) { streams_[wire].priority = priority; }
  // How far behind the newest packet one of this stream's may be sent.
  void SetMaxAge(uint8_t wire, uint64_t us) { streams_[wire].maxAgeUs = us; }

  // The packet at the cursor: `size` bytes of stream `wire`, `ageUs` of
  // robot time behind the newest packet, at the local clock `nowUs`.
  Verdict Decide(uint8_t wire, size_t size, uint64_t ageUs, uint64_t nowUs);
  // The local time at which a packet of `size` bytes told to wait is
  // covered.
  uint64_t ReadyAt(size_t size) const;
  // The stream's rank as last computed (0 the first).
  int Rank(uint8_t wire) const { return streams_[wire].rank; }

 private:
  struct Stream {
    int priority = 0;
    uint64_t maxAgeUs = kDefaultMaxAgeUs;
    uint64_t offered = 0;   // bytes since the last ranking
    double rate = 0;        // bytes a second, smoothed
    bool seen = false;
    int rank = 0;
  };
  void Refill(uint64_t nowUs);
  void Rerank(uint64_t nowUs);

  uint64_t bytesPerSec_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  uint64_t lastUs_ = 0;
  bool started_ = false;
  uint64_t rankedUs_ = 0;
  int ranked_ = 1;  // the streams ranked
  std::array<Stream, 256> streams_{};
};

}  // namespace quorl::hub
