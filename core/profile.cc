#include "core/profile.h"

#include "config/settings.h"
#include "streams/text_output.h"

namespace quorl {

ProfileScope::ProfileScope(ProfileRecord& record)
    : record_(record), enabled_(streamOutputSettings.dump_profile), start_(NowMicros()) {}

ProfileScope::ProfileScope(ProfileRecord& record, uint32_t recent)
    : record_(record),
      enabled_(streamOutputSettings.dump_profile),
      start_(enabled_ ? NowMicros() : recent) {}

ProfileScope::~ProfileScope() {
  if (!ended_) EndAt(NowMicros());
}

void ProfileScope::EndAt(uint32_t now) {
  if (ended_) return;
  ended_ = true;
  ProfileRecord& r = record_;
  r.count += 1;
  // One reading is both the end of the section and the time the period is
  // judged at: two readings a few instructions apart could as well have been
  // equal, and reading the clock is the costliest step of a short section.
  r.totalTime += now - start_;
  uint32_t elapsed = now - r.periodStart;
  if (r.count < r.countLimit && r.totalTime <= r.timeLimit && elapsed <= r.periodLimit) return;
  if (enabled_) {
    double e = static_cast<double>(elapsed);
    StreamPrintf(*r.output, "%s:rate %f, time per event %g, total time pct %6.2f\n", r.name,
                 static_cast<double>(r.count) / (e * 0.000001),
                 static_cast<double>(r.totalTime) * (1.0 / static_cast<double>(r.count)),
                 static_cast<double>(r.totalTime) * 100.0 * (1.0 / e));
  }
  r.periodStart = now;
  r.totalTime = 0;
  r.count = 0;
}

}  // namespace quorl
