/*
 * Holds one due time, next_, and moves it against the time the caller passes in.
 */
#include "vunit/live_pacing.h"

#include <algorithm>

namespace vunit {

void LivePacing::SetRate(int perSecond, Clock::time_point now) {
  if (perSecond == rate_) return;
  rate_ = perSecond;
  // Rates of zero or less must not reach the division.
  period_ = rate_ > 0 ? std::chrono::nanoseconds(std::chrono::seconds(1)) / rate_ : Clock::duration::zero();
  next_ = now + period_;
}

LivePacing::Clock::duration LivePacing::Wait(Clock::time_point now) const {
  return std::max(Clock::duration::zero(), next_ - now);
}

void LivePacing::DropBacklog(Clock::time_point now) {
  if (next_ < now) next_ = now + period_;
}

}  // namespace vunit
