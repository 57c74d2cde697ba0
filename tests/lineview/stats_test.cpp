// The line view's statistics against values worked out by hand: I-MR limits and their baseline,
// the Western Electric rules on series made to break each rule at a known point, capability
// indices, histogram bins and the Pareto of failure causes.
#include "lineview/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace {

using lineview::ImrLimits;
using lineview::RuleSet;
using lineview::ToleranceLimits;
using enum lineview::WesternElectricRule;

// The hand working below is rounded to 6 decimals.
constexpr double kTolerance = 1e-6;

TEST(ImrLimits, FromBaselinesWorkedByHand) {
  struct Case {
    const char* name;
    std::vector<double> baseline;
    double centre, mr_bar, sigma_within, i_ucl, i_lcl, mr_ucl;
  };
  const Case cases[] = {
      // mean 58/5 = 11.6; MRs 2,1,2,1: MR-bar 6/4 = 1.5; sigma 1.5/1.128 = 1.329787;
      // 3 sigma = 3.989362: UCL 15.589362, LCL 7.610638; MR UCL 3.267 * 1.5 = 4.9005.
      {"five", {10, 12, 11, 13, 12}, 11.6, 1.5, 1.329787, 15.589362, 7.610638, 4.9005},
      // mean 35/5 = 7; MRs 2,1,3,1: MR-bar 1.75; sigma 1.551418; 3 sigma 4.654255;
      // UCL 11.654255, LCL 2.345745; MR UCL 3.267 * 1.75 = 5.71725.
      {"rising", {5, 7, 6, 9, 8}, 7, 1.75, 1.551418, 11.654255, 2.345745, 5.71725},
      // mean 1; one MR of 2; sigma 2/1.128 = 1.773050; 3 sigma 5.319149; MR UCL 6.534.
      {"two points", {0, 2}, 1, 2, 1.773050, 6.319149, -4.319149, 6.534},
      // all equal: MR-bar 0, every limit on the centre.
      {"all equal", {4, 4, 4}, 4, 0, 0, 4, 4, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ImrLimits> limits = lineview::ImrLimitsOf(c.baseline);
    ASSERT_TRUE(limits) << c.name;
    EXPECT_NEAR(limits->centre, c.centre, kTolerance) << c.name;
    EXPECT_NEAR(limits->mr_bar, c.mr_bar, kTolerance) << c.name;
    EXPECT_NEAR(limits->sigma_within, c.sigma_within, kTolerance) << c.name;
    EXPECT_NEAR(limits->i_ucl, c.i_ucl, kTolerance) << c.name;
    EXPECT_NEAR(limits->i_lcl, c.i_lcl, kTolerance) << c.name;
    EXPECT_NEAR(limits->mr_ucl, c.mr_ucl, kTolerance) << c.name;
    // The textbook's 2.66 * MR-bar is 3 / 1.128 = 2.659574 rounded: within 0.0005 * MR-bar.
    EXPECT_NEAR(limits->i_ucl - limits->centre, 2.66 * c.mr_bar, 0.0005 * c.mr_bar) << c.name;
  }
  // No moving range, no limits.
  EXPECT_EQ(lineview::ImrLimitsOf(std::vector<double>{}), std::nullopt);
  EXPECT_EQ(lineview::ImrLimitsOf(std::vector<double>{7}), std::nullopt);
}

// Rules on series against centre 10 and sigma_within 1 (MR-bar 1.128): zone edges at 11, 12, 13
// above and 9, 8, 7 below. Each case lists the points that break a rule; every other breaks none.
TEST(WesternElectric, EachRuleBreaksAtItsKnownPointOnly) {
  const ImrLimits limits = lineview::ImrLimitsFrom(10, 1.128);
  ASSERT_EQ(limits.sigma_within, 1.0);
  struct Case {
    const char* name;
    std::vector<double> values;
    std::map<std::size_t, RuleSet> breaks;
  };
  const std::vector<double> eight_runs = [] {
    std::vector<double> v(7, 10.5);  // 0..6 above
    v.push_back(10);                 // 7 on the centre: ends the run
    v.insert(v.end(), 9, 10.5);      // 8..16 above: eight at 15, nine at 16
    v.insert(v.end(), 8, 9.5);       // 17..24 below: eight at 24
    v.push_back(10.5);               // 25
    return v;
  }();
  const Case cases[] = {
      // 13 (1) and 7 (6) lie on the 3-sigma edges: not beyond. 13.01 (4) and 6.99 (9) are beyond.
      // Beyond 2 sigma on one side never twice in three points (1 and 4 are three apart), beyond 1
      // sigma never four in five, no eight on one side (0 and 10 are on the centre).
      {"rule 1",
       {10, 13, 9.5, 9.5, 13.01, 10.5, 7, 10.5, 10.5, 6.99, 10},
       {{4, {kBeyond3Sigma}}, {9, {kBeyond3Sigma}}}},
      // 12 (1) and 8 (14) are on the 2-sigma edge: with 12.5 at 2 and 7.5 at 15 they make only one
      // beyond in three. 12.5 at 5 and 7 (two of 5..7) and 7.5 at 10, 7.9 at 12 (two of 10..12)
      // break rule 2. 12.5 at 17 and 7.5 at 18 are on opposite sides: nothing. Beyond 1 sigma
      // (above 11 / below 9) at most three of five: 1,2,5 at 5; 12,14,15 at 15.
      {"rule 2",
       {10, 12, 12.5, 9.5, 9.5, 12.5, 9.5, 12.5, 9.5, 9.5, 7.5, 10.5, 7.9, 10, 8, 7.5, 10, 12.5, 7.5},
       {{7, {kTwoOfThreeBeyond2Sigma}}, {12, {kTwoOfThreeBeyond2Sigma}}}},
      // 11 (2) is on the 1-sigma edge: at 4 only 1,3,4 of 0..4 are beyond; at 5, 1,3,4,5 of 1..5
      // break rule 3. Below: 9 (9) on the edge, 9.5 (6) inside: at 10 only 7,8,10 of 6..10; at 11,
      // 7,8,10,11 of 7..11. The runs on one side are 5 (1..5) and 6 (6..11) long. 13..17 alternate.
      {"rule 3",
       {10, 11.5, 11, 11.5, 11.5, 11.5, 9.5, 8.5, 8.5, 9, 8.5, 8.5, 10, 11.5, 8.5, 11.5, 8.5, 11.5},
       {{5, {kFourOfFiveBeyond1Sigma}}, {11, {kFourOfFiveBeyond1Sigma}}}},
      // Seven above, one on the centre, then nine above (eighth at 15, ninth at 16), eight below
      // (17..24, the eighth at 24). Were the centre point counted, 8 would break it.
      {"rule 4", eight_runs, {{15, {kEightOnOneSide}}, {16, {kEightOnOneSide}}, {24, {kEightOnOneSide}}}},
      // 13.5 twice: each beyond 3 sigma; the second is also two of three beyond 2 sigma.
      {"two rules at once", {10, 13.5, 13.5}, {{1, {kBeyond3Sigma}}, {2, {kBeyond3Sigma, kTwoOfThreeBeyond2Sigma}}}},
      // At the start the windows hold the points there are.
      {"two beyond 2 sigma at the start", {12.5, 12.5}, {{1, {kTwoOfThreeBeyond2Sigma}}}},
      {"four beyond 1 sigma at the start", {11.5, 11.5, 11.5, 11.5}, {{3, {kFourOfFiveBeyond1Sigma}}}},
      // Two beyond 2 sigma then one inside: the pattern's last point is 1, not 2.
      {"the last point of the pattern", {12.5, 12.5, 10.5}, {{1, {kTwoOfThreeBeyond2Sigma}}}},
      {"no points", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<RuleSet> breaks = lineview::IndividualsRuleBreaks(c.values, limits);
    ASSERT_EQ(breaks.size(), c.values.size()) << c.name;
    for (std::size_t i = 0; i < breaks.size(); ++i) {
      const auto expected = c.breaks.find(i);
      const RuleSet want = expected == c.breaks.end() ? RuleSet{} : expected->second;
      EXPECT_EQ(breaks[i].Bits(), want.Bits()) << c.name << ", point " << i;
    }
  }
}

// All-equal baseline: the limits collapse onto 5. A point off it breaks rule 1, one on it nothing;
// 5.5 (2) and 4 (4) lie on opposite sides, so no rule 2 at 4; the moving ranges off 0 are above
// the MR chart's UCL of 0.
TEST(WesternElectric, ZeroWidthLimitsFromAnAllEqualBaseline) {
  const std::optional<ImrLimits> limits = lineview::ImrLimitsOf(std::vector<double>{5, 5, 5});
  ASSERT_TRUE(limits);
  const std::vector<double> values{5, 5, 5.5, 5, 4};
  const std::vector<RuleSet> breaks = lineview::IndividualsRuleBreaks(values, *limits);
  const std::vector<RuleSet> expected{{}, {}, {kBeyond3Sigma}, {}, {kBeyond3Sigma}};
  EXPECT_EQ(breaks, expected);
  // MRs 0, 0.5, 0.5, 1
  EXPECT_EQ(lineview::MovingRangesAboveLimit(values, *limits), (std::vector<bool>{false, true, true, true}));
  EXPECT_FALSE(lineview::InControl(breaks, lineview::MovingRangesAboveLimit(values, *limits)));
  const std::vector<double> steady{5, 5, 5};
  EXPECT_TRUE(lineview::InControl(lineview::IndividualsRuleBreaks(steady, *limits),
                                  lineview::MovingRangesAboveLimit(steady, *limits)));
}

// The MR chart: a moving range strictly above its UCL is flagged, one on it is not; and in control
// takes both charts.
TEST(WesternElectric, MovingRangeAboveItsLimitAndInControl) {
  // MR-bar 1000: MR UCL 3.267 * 1000 = 3267, sigma 886.524823, I limits 10 +- 2659.574468.
  const ImrLimits limits = lineview::ImrLimitsFrom(10, 1000);
  ASSERT_EQ(limits.mr_ucl, 3267);
  // MRs: 1633.5 (10 -> -1623.5), 3267 (on the UCL), 3267.5 (above), 0. The points break no
  // rule: 1 sigma edges 896.524823 / -876.524823, 2 sigma 1783.049645 / -1763.049645; beyond 1
  // sigma below only 3 of 5 (1, 3, 4), beyond 2 sigma none, sides alternate.
  const std::vector<double> values{10, -1623.5, 1643.5, -1624, -1624};
  EXPECT_EQ(lineview::MovingRanges(values), (std::vector<double>{1633.5, 3267, 3267.5, 0}));
  const std::vector<bool> above = lineview::MovingRangesAboveLimit(values, limits);
  EXPECT_EQ(above, (std::vector<bool>{false, false, true, false}));
  const std::vector<RuleSet> breaks = lineview::IndividualsRuleBreaks(values, limits);
  EXPECT_EQ(breaks, std::vector<RuleSet>(values.size()));
  EXPECT_FALSE(lineview::InControl(breaks, above));  // the I chart alone is in control
  EXPECT_TRUE(lineview::InControl(breaks, {false, false, false, false}));
  EXPECT_TRUE(lineview::MovingRanges(std::vector<double>{3}).empty());
}

TEST(Capability, IndicesWorkedByHand) {
  // Data 10,12,11,13,12: mean 11.6; MRs 2,1,2,1: sigma_within 1.5/1.128 = 1.329787 (x6 = 7.978723,
  // x3 = 3.989362); deviations -1.6,.4,-.6,1.4,.4, squares sum 5.2, s = sqrt(5.2/4) = 1.140175
  // (x6 = 6.841053, x3 = 3.420526).
  const std::vector<double> data{10, 12, 11, 13, 12};
  using Opt = std::optional<double>;
  struct Case {
    const char* name;
    std::vector<double> values;
    ToleranceLimits tolerance;
    Opt cp, cpk, pp, ppk;
  };
  const Case cases[] = {
      // Cp 8/7.978723 = 1.002667; Cpk min(4.4, 3.6)/3.989362 = 0.902400;
      // Pp 8/6.841053 = 1.169411; Ppk 3.6/3.420526 = 1.052470.
      {"both limits", data, {8, 16}, 1.002667, 0.902400, 1.169411, 1.052470},
      // Upper only: Cpk 4.4/3.989362 = 1.102933; Ppk 4.4/3.420526 = 1.286352.
      {"upper only", data, {std::nullopt, 16}, std::nullopt, 1.102933, std::nullopt, 1.286352},
      // Lower only: the lower side, 3.6, as above.
      {"lower only", data, {8, std::nullopt}, std::nullopt, 0.902400, std::nullopt, 1.052470},
      // Mean above the USL: Cp 3/7.978723 = 0.376000; Cpk -0.6/3.989362 = -0.150400;
      // Pp 3/6.841053 = 0.438529; Ppk -0.6/3.420526 = -0.175412.
      {"mean outside", data, {8, 11}, 0.376000, -0.150400, 0.438529, -0.175412},
      {"no limits", data, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"limits crossed", data, {16, 8}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"all equal", {12, 12, 12}, {8, 16}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"one point", {12}, {8, 16}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no points", {}, {8, 16}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto expect = [](const Opt& got, const Opt& want, const char* name, const char* index) {
    ASSERT_EQ(got.has_value(), want.has_value()) << name << " " << index;
    if (want) {
      EXPECT_NEAR(*got, *want, kTolerance) << name << " " << index;
    }
  };
  for (const Case& c : cases) {
    const lineview::Capability capability = lineview::CapabilityOf(c.values, c.tolerance);
    expect(capability.cp, c.cp, c.name, "Cp");
    expect(capability.cpk, c.cpk, c.name, "Cpk");
    expect(capability.pp, c.pp, c.name, "Pp");
    expect(capability.ppk, c.ppk, c.name, "Ppk");
  }
  EXPECT_NEAR(*lineview::SampleStdDev(data), 1.140175, kTolerance);
  EXPECT_EQ(lineview::SampleStdDev(std::vector<double>{12}), std::nullopt);
  EXPECT_EQ(lineview::Mean(std::vector<double>{}), std::nullopt);
}

TEST(Histogram, BinsWorkedByHand) {
  using Bins = std::vector<lineview::HistogramBin>;
  const std::vector<std::int64_t> data{10, 12, 11, 13, 12};
  std::vector<std::int64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 0);
  std::vector<std::int64_t> thousand(1000);
  std::iota(thousand.begin(), thousand.end(), 0);
  const Bins ten_tens = [] {
    Bins bins;
    for (std::int64_t low = 0; low < 100; low += 10) bins.push_back({low, low + 9, 10});
    return bins;
  }();
  // 1000 values: sqrt 31.6 -> 32, at most 30; width ceil(1000/30) = 34; ceil(1000/34) = 30 bins,
  // 29 full ones (0..985) and 986..1019 holding 986..999, 14 values.
  const Bins thirty_bins = [] {
    Bins bins;
    for (std::int64_t low = 0; low < 986; low += 34) bins.push_back({low, low + 33, 34});
    bins.push_back({986, 1019, 14});
    return bins;
  }();
  struct Case {
    const char* name;
    std::vector<std::int64_t> values;
    ToleranceLimits tolerance;
    Bins bins;
  };
  const Case cases[] = {
      // n 5: sqrt 2.24 -> 2 bins; 10..13 is 4 integers, width 2.
      {"data only", data, {}, {{10, 11, 2}, {12, 13, 3}}},
      // 8..16 is 9 integers, width ceil(9/2) = 5: 8..12 holds 10,12,11,12; 13..17 holds 13.
      {"limits around", data, {8, 16}, {{8, 12, 4}, {13, 17, 1}}},
      // 8.5 covers 8 and 9, 15.2 covers 15 and 16: the same 8..16.
      {"fractional limits", data, {8.5, 15.2}, {{8, 12, 4}, {13, 17, 1}}},
      // An upper limit below the data widens the lower end: 5..13 is 9 integers, width 5.
      {"upper limit below the data", data, {std::nullopt, 5}, {{5, 9, 0}, {10, 14, 5}}},
      // n 100: 10 bins; 100 integers, width 10.
      {"a hundred", hundred, {}, ten_tens},
      {"a thousand", thousand, {}, thirty_bins},
      // n 4: 2 bins; -3..2 is 6 integers, width 3: -3..-1 holds -3,-1; 0..2 holds 0,2.
      {"negative values", {-3, -1, 0, 2}, {}, {{-3, -1, 2}, {0, 2, 2}}},
      // n 9: 3 bins wanted, but 2 integers: width ceil(2/3) = 1, 2 bins.
      {"fewer integers than bins", {5, 5, 5, 5, 6, 6, 6, 6, 6}, {}, {{5, 5, 4}, {6, 6, 5}}},
      {"one value", {7}, {}, {{7, 7, 1}}},
      // A limit beyond 2^52 is left out; a value beyond it makes no histogram.
      {"a limit out of reach", {7}, {std::nullopt, 1e300}, {{7, 7, 1}}},
      {"a value out of reach", {7, lineview::kHistogramReach + 1}, {}, {}},
      {"no values", {}, {8, 16}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lineview::HistogramOf(c.values, c.tolerance), c.bins) << c.name;
}

TEST(Pareto, SortedByCountThenCauseWithShares) {
  using Causes = std::vector<std::pair<std::string, std::int64_t>>;
  using Rows = std::vector<lineview::ParetoRow>;
  struct Case {
    const char* name;
    Causes causes;
    Rows rows;
  };
  const Case cases[] = {
      // Total 12: open 5/12 = 0.416667; noise and short tie at 3 (0.25 each), noise first;
      // cumulative 5/12, 8/12 = 0.666667, 11/12 = 0.916667, 12/12.
      {"ties by cause",
       {{"short", 3}, {"open", 5}, {"noise", 3}, {"bent", 1}},
       {{"open", 5, 0.416667, 0.416667},
        {"noise", 3, 0.25, 0.666667},
        {"short", 3, 0.25, 0.916667},
        {"bent", 1, 0.083333, 1}}},
      // Byte order: 'Z' (0x5A) before 'a' (0x61) before 'z' before "é" (0xC3 0xA9, unsigned).
      // "open" twice sums to 2; counts of 0 and below are left out. Total 8, each 2/8 = 0.25.
      {"bytes, repeats and nothing failed",
       {{"\xC3\xA9tir\xC3\xA9", 2}, {"zero", 2}, {"alpha", 2}, {"Zeta", 2}, {"none", 0}, {"minus", -1}},
       {{"Zeta", 2, 0.25, 0.25},
        {"alpha", 2, 0.25, 0.5},
        {"zero", 2, 0.25, 0.75},
        {"\xC3\xA9tir\xC3\xA9", 2, 0.25, 1}}},
      {"a cause given twice", {{"open", 1}, {"short", 2}, {"open", 2}}, {{"open", 3, 0.6, 0.6}, {"short", 2, 0.4, 1}}},
      {"no causes", {}, {}},
      {"nothing failed", {{"open", 0}}, {}},
  };
  for (const Case& c : cases) {
    const Rows rows = lineview::ParetoOf(c.causes);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].cause, c.rows[i].cause) << c.name << " row " << i;
      EXPECT_EQ(rows[i].count, c.rows[i].count) << c.name << " row " << i;
      EXPECT_NEAR(rows[i].share, c.rows[i].share, kTolerance) << c.name << " row " << i;
      EXPECT_NEAR(rows[i].cumulative_share, c.rows[i].cumulative_share, kTolerance) << c.name << " row " << i;
    }
    if (!rows.empty()) {
      EXPECT_EQ(rows.back().cumulative_share, 1.0) << c.name;
    }
  }
}

}  // namespace
