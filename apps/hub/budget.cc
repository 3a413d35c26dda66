#include "apps/hub/budget.h"

#include <algorithm>

namespace quorl::hub {

void Budget::Set(uint64_t kbps) {
  bytesPerSec_ = kbps * 1000 / 8;
  burst_ = std::max<double>(static_cast<double>(bytesPerSec_) * kBurstUs / 1e6, kMinBurst);
  tokens_ = burst_;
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
  std::array<uint8_t, 256> order;
  int n = 0;
  for (int w = 0; w < 256; ++w) {
    if (streams_[w].seen) order[n++] = static_cast<uint8_t>(w);
  }
  std::sort(order.begin(), order.begin() + n, [this](uint8_t a, uint8_t b) {
    const Stream& x = streams_[a];
    const Stream& y = streams_[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    if (x.rate != y.rate) return x.rate < y.rate;
    return a < b;
  });
  for (int r = 0; r < n; ++r) streams_[order[r]].rank = r;
  ranked_ = std::max(n, 1);
}

Budget::Verdict Budget::Decide(uint8_t wire, size_t size, uint64_t ageUs, uint64_t nowUs) {
  if (!on()) return Verdict::kSend;
  Refill(nowUs);
  Stream& s = streams_[wire];
  if (!s.seen) {
    s.seen = true;
    Rerank(nowUs);
  } else if (nowUs - rankedUs_ >= kRankEveryUs) {
    Rerank(nowUs);
  }
  if (ageUs > s.maxAgeUs) {
    s.offered += size;
    return Verdict::kDrop;
  }
  const double reserve = burst_ * s.rank / ranked_;
  // A packet larger than half its span goes once the tokens fill that half
  // (a debt the ranks above wait out), so that big streams are not starved
  // by a bucket that the small ones never let fill up entirely.
  const double need = s.rank == 0 ? std::min(static_cast<double>(size), burst_)
                                  : std::min(static_cast<double>(size), (burst_ - reserve) / 2);
  if (tokens_ - reserve >= need) {
    tokens_ -= static_cast<double>(size);
    s.offered += size;
    return Verdict::kSend;
  }
  if (s.rank == 0) return Verdict::kWait;
  s.offered += size;
  return Verdict::kDrop;
}

uint64_t Budget::ReadyAt(size_t size) const {
  const double need = std::min(static_cast<double>(size), burst_) - tokens_;
  if (need <= 0 || bytesPerSec_ == 0) return lastUs_;
  return lastUs_ + static_cast<uint64_t>(need * 1e6 / static_cast<double>(bytesPerSec_)) + 1;
}

}  // namespace quorl::hub
