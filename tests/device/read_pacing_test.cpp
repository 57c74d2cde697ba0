// When the read thread pauses before its next batch: only while reports come at a moderate rate,
// judged over the last 50 ms.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/read_pacing.h"

namespace {

using std::chrono::milliseconds;

TEST(ReadPacingTest, PausesOnlyBetweenAFewAndTwoThousandReportsASecond) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::size_t>> batches;  // (ms, reports taken), in order
    bool pause;                                        // after the last batch
  };
  const std::vector<Case> cases = {
      {"a lone report, a reply say, is followed at once", {{0, 1}}, false},
      {"three in the window are still too few", {{0, 1}, {10, 1}, {20, 1}}, false},
      {"a unit starting to stream: the fourth report", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, true},
      {"1,000 a second in batches of 25", {{0, 25}, {25, 25}, {50, 25}, {75, 25}}, true},
      {"99 in the window", {{0, 50}, {20, 49}}, true},
      {"100 in the window: 2,000 a second, waits for each report", {{0, 50}, {20, 50}}, false},
      {"a burst of a whole ring", {{0, 255}}, false},
      {"a burst still in the window", {{0, 255}, {45, 10}}, false},
      {"the burst has left the window: slow again", {{0, 255}, {50, 10}}, true},
      {"a gap empties the window", {{0, 50}, {200, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadPacing pacing;
    bool pause = false;
    for (const auto& [ms, n] : c.batches)
      pause = pacing.PauseAfter(ReadPacing::Clock::time_point(milliseconds(1000 + ms)), n);
    EXPECT_EQ(pause, c.pause);
  }
}

TEST(ReadPacingTest, TheRateFollowsTheClockNotTheBatchCount) {
  // Flat out, one report per batch at 10 a millisecond: no pause once the window holds 100 of
  // them; then 1,000 a second again in batches of 25: pauses once the fast ones have left it.
  ReadPacing pacing;
  auto t = ReadPacing::Clock::time_point(milliseconds(1000));
  for (int i = 0; i < 1000; ++i) {
    const bool pause = pacing.PauseAfter(t + std::chrono::microseconds(100 * i), 1);
    ASSERT_EQ(pause, i >= 3 && i < 99) << i;
  }
  t += milliseconds(100);
  EXPECT_FALSE(pacing.PauseAfter(t + milliseconds(25), 25)) << "the flood is still in the window";
  EXPECT_TRUE(pacing.PauseAfter(t + milliseconds(50), 25));
  EXPECT_TRUE(pacing.PauseAfter(t + milliseconds(75), 25));
}

}  // namespace
