/*
 * Works out the statistics behind the charts: control limits and rule breaks, capability indices,
 * histogram bins and Pareto rows. The functions share no state and report too little data by an
 * empty result. For a control chart, ImrLimitsOf takes limits from a baseline,
 * IndividualsRuleBreaks and MovingRangesAboveLimit judge a series against them, and InControl
 * combines the two verdicts. Values must be in the order they were measured, since moving ranges
 * and run rules compare neighbours.
 */
#include "lineview/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace lineview {

std::optional<double> Mean(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Divides by n - 1, hence nothing below two values. For 2, 4, 6 the mean is 4, the squares sum to
// 8, and the result is sqrt(8 / 2) = 2.
std::optional<double> SampleStdDev(std::span<const double> values) {
  if (values.size() < 2) return std::nullopt;
  const double mean = *Mean(values);
  double squares = 0;
  for (double x : values) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

// One range fewer than values: entry k lies between points k and k + 1. 5, 8, 6 gives 3, 2.
std::vector<double> MovingRanges(std::span<const double> values) {
  std::vector<double> ranges;
  for (std::size_t i = 1; i < values.size(); ++i) ranges.push_back(std::fabs(values[i] - values[i - 1]));
  return ranges;
}

// Sigma comes from the average step between neighbours, not from the overall spread. With mr_bar
// equal to kD2 sigma is 1, so a centre of 10 gets limits 7 and 13.
ImrLimits ImrLimitsFrom(double centre, double mr_bar) {
  const double sigma = mr_bar / kD2;
  return {.centre = centre,
          .mr_bar = mr_bar,
          .sigma_within = sigma,
          .i_ucl = centre + 3 * sigma,
          .i_lcl = centre - 3 * sigma,
          .mr_ucl = kD4 * mr_bar};
}

// Two values give the one moving range needed. A constant baseline gives sigma 0, and both limits
// then fall on the centre.
std::optional<ImrLimits> ImrLimitsOf(std::span<const double> baseline) {
  if (baseline.size() < 2) return std::nullopt;
  const std::vector<double> ranges = MovingRanges(baseline);
  return ImrLimitsFrom(*Mean(baseline), *Mean(ranges));
}

namespace {

// A Western Electric rule as a pattern: `needed` of `window` consecutive points strictly beyond
// `sigmas` * sigma_within on one side of the centre (0 sigmas: on that side).
struct ZonePattern {
  WesternElectricRule rule;
  std::size_t needed;
  std::size_t window;
  double sigmas;
};
// BreaksAt tries each row on both sides, so a row describes one side only. needed must not exceed
// window, or the rule could not be met.
constexpr ZonePattern kPatterns[] = {
    {WesternElectricRule::kBeyond3Sigma, 1, 1, 3.0},
    {WesternElectricRule::kTwoOfThreeBeyond2Sigma, 2, 3, 2.0},
    {WesternElectricRule::kFourOfFiveBeyond1Sigma, 4, 5, 1.0},
    {WesternElectricRule::kEightOnOneSide, 8, 8, 0.0},
};

enum class Side { kAbove, kBelow };

// Strict on purpose of the rules: with centre 10 and sigma 1, the value 12 is not beyond 2 sigmas.
// At 0 sigmas a point exactly on the centre belongs to neither side and so interrupts a run of
// eight.
bool Beyond(double x, const ImrLimits& limits, double sigmas, Side side) {
  const double reach = sigmas * limits.sigma_within;
  return side == Side::kAbove ? x > limits.centre + reach : x < limits.centre - reach;
}

// Whether point i completes the pattern on the side: it is beyond itself, and enough of the window
// ending at it (fewer points at the start of the series) are too.
bool Completes(std::span<const double> values, std::size_t i, const ZonePattern& pattern, const ImrLimits& limits,
               Side side) {
  // Without this, a point back inside the zone would be marked for the two before it.
  if (!Beyond(values[i], limits, pattern.sigmas, side)) return false;
  // Compared before subtracting, as the indexes are unsigned. For i = 4 and a window of 3 the
  // first point is 2; for i = 1 and a window of 5 it is 0. Four of five can thus be met by the
  // fourth point.
  const std::size_t first = i + 1 >= pattern.window ? i + 1 - pattern.window : 0;
  const auto beyond = std::count_if(values.begin() + static_cast<std::ptrdiff_t>(first),
                                    values.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                    [&](double x) { return Beyond(x, limits, pattern.sigmas, side); });
  return static_cast<std::size_t>(beyond) >= pattern.needed;
}

RuleSet BreaksAt(std::span<const double> values, std::size_t i, const ImrLimits& limits) {
  RuleSet rules;
  for (const ZonePattern& pattern : kPatterns) {
    for (Side side : {Side::kAbove, Side::kBelow}) {
      if (Completes(values, i, pattern, limits, side)) rules.Add(pattern.rule);
    }
  }
  return rules;
}

}  // namespace

// Entry i belongs to value i and may hold several rules, as one far point can complete more than
// one pattern.
std::vector<RuleSet> IndividualsRuleBreaks(std::span<const double> values, const ImrLimits& limits) {
  std::vector<RuleSet> breaks;
  for (std::size_t i = 0; i < values.size(); ++i) breaks.push_back(BreaksAt(values, i, limits));
  return breaks;
}

// Entry k judges the step from point k to k + 1, so there is one fewer than there are values. A
// range equal to the limit is not above it.
std::vector<bool> MovingRangesAboveLimit(std::span<const double> values, const ImrLimits& limits) {
  std::vector<bool> above;
  for (double range : MovingRanges(values)) above.push_back(range > limits.mr_ucl);
  return above;
}

// With no points and no ranges the answer is true.
bool InControl(std::span<const RuleSet> point_rules, const std::vector<bool>& moving_ranges_above) {
  return std::all_of(point_rules.begin(), point_rules.end(), [](RuleSet r) { return r.Empty(); }) &&
         std::none_of(moving_ranges_above.begin(), moving_ranges_above.end(), [](bool above) { return above; });
}

namespace {

// The index when it is a finite number worked out from a positive sigma, else nothing.
std::optional<double> IndexOf(double numerator, double sigmas, double sigma) {
  // Written as a negation so that a NaN sigma is refused along with zero and negative ones.
  if (!(sigma > 0)) return std::nullopt;
  const double index = numerator / (sigmas * sigma);
  if (!std::isfinite(index)) return std::nullopt;
  return index;
}

constexpr double kNoLimit = std::numeric_limits<double>::infinity();  // no limit on that side

// A missing limit counts as ordered, and so do equal limits. A NaN limit fails the comparison when
// both are given.
bool Ordered(const ToleranceLimits& tolerance) {
  return !tolerance.lower || !tolerance.upper || *tolerance.lower <= *tolerance.upper;
}

}  // namespace

// Needs both limits. From 4 to 10 with sigma 0.5 gives 6 / (6 * 0.5) = 2.
std::optional<double> SpreadIndex(const ToleranceLimits& tolerance, double sigma) {
  if (!tolerance.lower || !tolerance.upper || !Ordered(tolerance)) return std::nullopt;
  return IndexOf(*tolerance.upper - *tolerance.lower, 6, sigma);
}

// The nearer limit decides: for 4 to 10, mean 8 and sigma 0.5 it is 2 / 1.5, about 1.33. A mean
// outside the limits gives a negative index. A missing limit counts as infinitely far, so min
// picks the other.
std::optional<double> CentringIndex(const ToleranceLimits& tolerance, double mean, double sigma) {
  if ((!tolerance.lower && !tolerance.upper) || !Ordered(tolerance)) return std::nullopt;
  const double to_upper = tolerance.upper ? *tolerance.upper - mean : kNoLimit;
  const double to_lower = tolerance.lower ? mean - *tolerance.lower : kNoLimit;
  return IndexOf(std::min(to_upper, to_lower), 3, sigma);
}

// cp and cpk use the sigma of neighbouring steps, pp and ppk that of the whole series, so a slow
// drift lowers the second pair more. Constant values make both sigmas 0 and leave all four empty.
Capability CapabilityOf(std::span<const double> values, const ToleranceLimits& tolerance) {
  if (values.size() < 2) return {};
  const double mean = *Mean(values);
  const std::vector<double> ranges = MovingRanges(values);
  const double within = *Mean(ranges) / kD2;
  const double overall = *SampleStdDev(values);
  return {.cp = SpreadIndex(tolerance, within),
          .cpk = CentringIndex(tolerance, mean, within),
          .pp = SpreadIndex(tolerance, overall),
          .ppk = CentringIndex(tolerance, mean, overall)};
}

namespace {

// Tested before a limit is converted to an integer, as converting a NaN or a double out of range
// is undefined.
bool WithinReach(double x) { return std::isfinite(x) && std::fabs(x) <= static_cast<double>(kHistogramReach); }

// The integers a histogram covers: the data's, widened to the integers either side of each limit.
std::pair<std::int64_t, std::int64_t> CoveredSpan(std::span<const std::int64_t> values,
                                                  const ToleranceLimits& tolerance) {
  // Dereferences the results, so values must not be empty; HistogramOf checks that first.
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  std::int64_t low = *min;
  std::int64_t high = *max;
  for (const std::optional<double>& limit : {tolerance.lower, tolerance.upper}) {
    if (!limit || !WithinReach(*limit)) continue;
    low = std::min(low, static_cast<std::int64_t>(std::floor(*limit)));
    high = std::max(high, static_cast<std::int64_t>(std::ceil(*limit)));
  }
  return {low, high};
}

// The square root of the count, rounded: 30 values aim for 5 bins.
std::int64_t BinTarget(std::size_t n) {
  const auto root = std::llround(std::sqrt(static_cast<double>(n)));
  return std::clamp<std::int64_t>(root, 1, static_cast<std::int64_t>(kMaxHistogramBins));
}

}  // namespace

std::vector<HistogramBin> HistogramOf(std::span<const std::int64_t> values, const ToleranceLimits& tolerance) {
  const auto out_of_reach = [](std::int64_t v) { return v < -kHistogramReach || v > kHistogramReach; };
  // One value out of reach empties the whole histogram rather than being left out of the counts.
  if (values.empty() || std::any_of(values.begin(), values.end(), out_of_reach)) return {};
  const auto [low, high] = CoveredSpan(values, tolerance);
  const std::int64_t integers = high - low + 1;
  const std::int64_t target = BinTarget(values.size());
  // Both divisions round up. 25 values covering 3 to 19 are 17 integers with a target of 5: width
  // 4, then 5 bins, the last being 19 to 22, past the data. Rounding up keeps the number of bins
  // within the target.
  const std::int64_t width = (integers + target - 1) / target;
  std::vector<HistogramBin> bins(static_cast<std::size_t>((integers + width - 1) / width));
  for (std::size_t k = 0; k < bins.size(); ++k) {
    bins[k].low = low + static_cast<std::int64_t>(k) * width;
    bins[k].high = bins[k].low + width - 1;
  }
  // low is at most the smallest value, so the index is not negative.
  for (std::int64_t v : values) ++bins[static_cast<std::size_t>((v - low) / width)].count;
  return bins;
}

std::vector<ParetoRow> ParetoOf(std::span<const std::pair<std::string, std::int64_t>> causes) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& [cause, count] : causes) {
    // Repeated causes are added together. Leaving out counts of zero or less keeps total positive
    // whenever there are rows, so the shares do not divide by zero.
    if (count > 0) counts[cause] += count;
  }
  std::vector<ParetoRow> rows;
  std::int64_t total = 0;
  for (const auto& [cause, count] : counts) {
    rows.push_back({.cause = cause, .count = count});
    total += count;
  }
  // Highest count first; equal counts by the cause's bytes (std::string compares them unsigned).
  std::sort(rows.begin(), rows.end(), [](const ParetoRow& a, const ParetoRow& b) {
    return a.count != b.count ? a.count > b.count : a.cause < b.cause;
  });
  // Summed as integers, so the last cumulative share is exactly 1. Counts 6, 3, 1 give 0.6, 0.9,
  // 1.
  std::int64_t running = 0;
  for (ParetoRow& row : rows) {
    running += row.count;
    row.share = static_cast<double>(row.count) / static_cast<double>(total);
    row.cumulative_share = static_cast<double>(running) / static_cast<double>(total);
  }
  return rows;
}

}  // namespace lineview
