#pragma once
// When the next live report is due, at a rate that may change while a connection is served.
// Pure: the caller passes the time, so the rule is tested without sockets or sleeping.
#include <chrono>

namespace vunit {

class LivePacing {
 public:
  using Clock = std::chrono::steady_clock;

  // A new rate starts counting from now: the first report is due one period later. The same rate
  // again changes nothing. 0 (or less): no live reports.
  void SetRate(int perSecond, Clock::time_point now);
  bool Active() const { return rate_ > 0; }
  // How long from now until the next report is due; zero when it already is.
  Clock::duration Wait(Clock::time_point now) const;
  bool Due(Clock::time_point now) const { return Active() && now >= next_; }
  // The report due has gone out (or was lost): the next is due one period after it.
  void Advance() { next_ += period_; }
  // After the reports due have gone out: a schedule that fell behind starts afresh from now
  // instead of sending a burst to catch up.
  void DropBacklog(Clock::time_point now);

 private:
  int rate_ = -1;  // none set yet
  Clock::duration period_{};
  Clock::time_point next_{};
};

}  // namespace vunit
