// The pacing of live reports, on time points of the test's own choosing.
#include "vunit/live_pacing.h"

#include <gtest/gtest.h>

namespace vunit {
namespace {

using namespace std::chrono_literals;
using Clock = LivePacing::Clock;

// A fixed instant one hour past the clock's epoch; the tests pass every "now" themselves, so
// nothing sleeps or reads a real clock.
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(LivePacingTest, DueOnePeriodAfterTheRateIsSet) {
  LivePacing p;
  EXPECT_FALSE(p.Active());
  p.SetRate(250, t0);
  EXPECT_TRUE(p.Active());
  EXPECT_EQ(p.Wait(t0), 4ms);
  EXPECT_FALSE(p.Due(t0 + 3ms));
  EXPECT_TRUE(p.Due(t0 + 4ms));
  // A deadline already passed waits zero, not minus one millisecond.
  EXPECT_EQ(p.Wait(t0 + 5ms), Clock::duration::zero());
  p.Advance();
  EXPECT_EQ(p.Wait(t0 + 4ms), 4ms) << "the next one a period after the last, not after now";
}

TEST(LivePacingTest, TheSameRateKeepsTheScheduleAnotherRestartsIt) {
  LivePacing p;
  p.SetRate(100, t0);
  // Restarting here would move the first report to t0 + 19ms; the schedule begun at t0 keeps it at
  // 10ms.
  p.SetRate(100, t0 + 9ms);
  EXPECT_TRUE(p.Due(t0 + 10ms));
  p.SetRate(1000, t0 + 9ms);
  EXPECT_EQ(p.Wait(t0 + 9ms), 1ms);
  p.SetRate(0, t0 + 20ms);
  EXPECT_FALSE(p.Active());
  EXPECT_FALSE(p.Due(t0 + 1h)) << "rate 0 sends only on request";
}

TEST(LivePacingTest, FallingBehindDropsTheBacklogInsteadOfBursting) {
  LivePacing p;
  p.SetRate(1000, t0);
  const Clock::time_point late = t0 + 50ms;
  int sent = 0;
  // At 1000 a second, one Advance moves the deadline from t0 + 1ms to t0 + 2ms, still far behind
  // t0 + 50ms.
  for (int i = 0; i < 1 && p.Due(late); ++i, ++sent) p.Advance();  // a burst of one
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(p.Due(late)) << "49 more fell due meanwhile";
  p.DropBacklog(late);
  EXPECT_FALSE(p.Due(late));
  EXPECT_EQ(p.Wait(late), 1ms);
  p.DropBacklog(late);  // on schedule: nothing moves
  EXPECT_EQ(p.Wait(late), 1ms);
}

}  // namespace
}  // namespace vunit
