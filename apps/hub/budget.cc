#include "apps/hub/budget.h"

#include <algorithm>
#include <cstring>

#include "net/wire_format.h"

namespace quorl::hub {

void Budget::Set(uint64_t kbps) {
  bytesPerSec_ = kbps * 1000 / 8;
  burst_ = std::max<double>(static_cast<double>(bytesPerSec_) * kBurstUs / 1e6, kMinBurst);
  tokens_ = burst_;
  debt_ = 0;
  debtRank_ = kAllRanks;
  started_ = false;
}

void Budget::Refill(uint64_t nowUs) {
  if (!started_) {
    started_ = true;
    lastUs_ = rankedUs_ = nowUs;
    return;
  }
  if (nowUs <= lastUs_) return;
  tokens_ = std::min(burst_, tokens_ + static_cast<double>(nowUs - lastUs_) *
                                           static_cast<double>(bytesPerSec_) / 1e6);
  lastUs_ = nowUs;
  // The lower ranks' debt is paid from the tokens above their share only:
  // the ranks above keep theirs meanwhile.
  if (debt_ > 0 && tokens_ > debtFloor_) {
    const double pay = std::min(debt_, tokens_ - debtFloor_);
    debt_ -= pay;
    tokens_ -= pay;
    if (debt_ <= 0) {
      debt_ = 0;
      debtRank_ = kAllRanks;
    }
  }
}

bool Budget::Covered(const Stream& s, size_t size) const {
  if (debt_ > 0 && s.rank != 0 && s.rank >= debtRank_) return false;
  return tokens_ - Reserve(s) >= Need(s, size);
}

void Budget::Spend(const Stream& s, size_t size) {
  tokens_ -= static_cast<double>(size);
  if (s.rank == 0) return;  // a debt the bucket itself carries
  // A lower rank's packet larger than what it may spend leaves the ranks
  // above their share, and owes the rest.
  const double floor = Reserve(s);
  if (tokens_ < floor) {
    debt_ += floor - tokens_;
    tokens_ = floor;
    debtFloor_ = debtRank_ == kAllRanks ? floor : std::min(debtFloor_, floor);
    debtRank_ = std::min(debtRank_, s.rank);
  }
}

void Budget::Tick(uint8_t wire, uint64_t nowUs) {
  Refill(nowUs);
  Stream& s = streams_[wire];
  if (!s.seen) {
    s.seen = true;
    Rerank(nowUs);
  } else if (nowUs - rankedUs_ >= kRankEveryUs) {
    Rerank(nowUs);
  }
}

void Budget::Rerank(uint64_t nowUs) {
  const uint64_t dt = nowUs - rankedUs_;
  if (dt >= kRankEveryUs) {
    for (Stream& s : streams_) {
      if (!s.seen) continue;
      const double now = static_cast<double>(s.offered) * 1e6 / static_cast<double>(dt);
      s.rate = s.rate == 0 ? now : 0.7 * s.rate + 0.3 * now;
      s.offered = 0;
    }
    rankedUs_ = nowUs;
  }
  int n = 0;
  for (int w = 0; w < 256; ++w) {
    if (streams_[w].seen) order_[n++] = static_cast<uint8_t>(w);
  }
  std::sort(order_.begin(), order_.begin() + n, [this](uint8_t a, uint8_t b) {
    const Stream& x = streams_[a];
    const Stream& y = streams_[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    if (x.rate != y.rate) return x.rate < y.rate;
    return a < b;
  });
  for (int r = 0; r < n; ++r) streams_[order_[r]].rank = r;
  ranked_ = n;
}

double Budget::Reserve(const Stream& s) const {
  return burst_ * s.rank / std::max(ranked_, 1);
}

double Budget::Need(const Stream& s, size_t size) const {
  // A packet larger than half its span goes once the tokens fill that half
  // (a debt the ranks above wait out), so that big streams are not starved
  // by a bucket that the small ones never let fill up entirely.
  return s.rank == 0 ? std::min(static_cast<double>(size), burst_)
                     : std::min(static_cast<double>(size), (burst_ - Reserve(s)) / 2);
}

int Budget::FirstHeld(int rank) const {
  if (held_ == 0) return -1;
  const int n = std::min(rank, ranked_);
  for (int r = 0; r < n; ++r) {
    if (streams_[order_[r]].held) return order_[r];
  }
  return -1;
}

Budget::Verdict Budget::Decide(uint8_t wire, size_t size, uint64_t ageUs, uint64_t nowUs) {
  if (!on()) return Verdict::kSend;
  Tick(wire, nowUs);
  Stream& s = streams_[wire];
  s.offered += size;
  if (ageUs > s.maxAgeUs) return Verdict::kDrop;
  if (FirstHeld(s.rank) < 0 && Covered(s, size)) {
    Spend(s, size);
    return Verdict::kSend;
  }
  if (s.rank == 0) {
    s.offered -= size;  // offered again when it goes
    return Verdict::kWait;
  }
  return Verdict::kHold;
}

uint64_t Budget::ReadyAt(size_t size) const {
  const double need = std::min(static_cast<double>(size), burst_) - tokens_;
  if (need <= 0 || bytesPerSec_ == 0) return lastUs_;
  return lastUs_ + static_cast<uint64_t>(need * 1e6 / static_cast<double>(bytesPerSec_)) + 1;
}

bool Budget::Hold(uint8_t wire, uint32_t stamp, uint64_t robotUs, const uint8_t* payload,
                  uint32_t size, size_t framed) {
  if (size > wire::kMaxPacketSize) return false;
  Stream& s = streams_[wire];
  std::vector<uint8_t>& slot = slots_[wire];
  if (slot.capacity() < size) {
    // Grown in powers of two up to the largest packet: a few allocations
    // per stream over a client's life, none once its packets' size is met.
    size_t capacity = 256;
    while (capacity < size) capacity *= 2;
    slot.reserve(std::min<size_t>(capacity, wire::kMaxPacketSize));
  }
  slot.resize(size);
  if (size != 0) std::memcpy(slot.data(), payload, size);
  if (!s.held) ++held_;
  s.held = true;
  s.heldStamp = stamp;
  s.heldSize = size;
  s.heldFramed = framed;
  s.heldRobotUs = robotUs;
  return true;
}

bool Budget::Discard(uint8_t wire) {
  Stream& s = streams_[wire];
  if (!s.held) return false;
  s.held = false;
  --held_;
  return true;
}

Budget::Due Budget::NextHeld(int rank, uint64_t latestUs, uint64_t nowUs, Held* held) {
  if (held_ == 0) return Due::kNone;
  if (on()) {
    Refill(nowUs);
    if (nowUs - rankedUs_ >= kRankEveryUs) Rerank(nowUs);
  }
  const int wire = FirstHeld(rank);
  if (wire < 0) return Due::kNone;
  const Stream& s = streams_[wire];
  held->wire = static_cast<uint8_t>(wire);
  held->stamp = s.heldStamp;
  held->robotUs = s.heldRobotUs;
  held->payload = slots_[wire].data();
  held->size = s.heldSize;
  if (latestUs > s.heldRobotUs && latestUs - s.heldRobotUs > s.maxAgeUs) return Due::kDrop;
  if (!on() || Covered(s, s.heldFramed)) return Due::kSend;
  return Due::kNone;
}

void Budget::Release(uint8_t wire, bool sent) {
  Stream& s = streams_[wire];
  if (!s.held) return;
  if (sent && on()) Spend(s, s.heldFramed);
  s.held = false;
  --held_;
}

uint64_t Budget::HeldReadyAt() const {
  const int wire = FirstHeld(kAllRanks);
  if (wire < 0 || bytesPerSec_ == 0) return lastUs_;
  const Stream& s = streams_[wire];
  const double owed = s.rank != 0 && s.rank >= debtRank_ ? debt_ : 0;
  const double need = owed + Reserve(s) + Need(s, s.heldFramed) - tokens_;
  if (need <= 0) return lastUs_;
  return lastUs_ + static_cast<uint64_t>(need * 1e6 / static_cast<double>(bytesPerSec_)) + 1;
}

}  // namespace quorl::hub
