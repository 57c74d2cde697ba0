// The unit's log ring: numbering from the first line ever, and what is still kept.
#include "vunit/unit_log.h"

#include <gtest/gtest.h>

namespace vunit {
namespace {

using Lines = std::vector<std::string>;

TEST(UnitLogTest, KeepsTheLastLinesAndNumbersFromTheFirstEver) {
  UnitLog log(3);
  std::uint64_t next = 99;
  EXPECT_EQ(log.Since(0, &next), Lines{});
  EXPECT_EQ(next, 0u);
  for (const char* line : {"a", "b", "c", "d", "e"}) log.Add(line);
  EXPECT_EQ(log.Count(), 5u);
  EXPECT_EQ(log.Recent(), (Lines{"c", "d", "e"}));
  EXPECT_EQ(log.Since(0, &next), (Lines{"c", "d", "e"})) << "lines no longer kept are skipped";
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(log.Since(3, nullptr), (Lines{"d", "e"}));
  EXPECT_EQ(log.Since(5, &next), Lines{});
  EXPECT_EQ(log.Since(7, &next), Lines{}) << "a number from the future asks for nothing";
  log.Add("f");
  EXPECT_EQ(log.Since(next, &next), Lines{"f"});
  EXPECT_EQ(next, 6u);
}

}  // namespace
}  // namespace vunit
