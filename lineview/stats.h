#pragma once
// The statistics of the line view's pages, as pure functions of the figures: the individuals and
// moving-range (I-MR) chart of calibration values with its baseline, the Western Electric rules on
// it, process capability against tolerance limits, a histogram of integer values and a Pareto
// of failure causes. Yields are records::Ratio (records/run_rules.h). No I/O; nothing here returns
// NaN or infinity: a figure that cannot be worked out is std::nullopt or an empty result.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lineview {

// Control chart constants for moving ranges of two consecutive points (subgroups of n = 2).
inline constexpr double kD2 = 1.128;  // sigma_within = MR-bar / d2
inline constexpr double kD4 = 3.267;  // MR chart UCL = D4 * MR-bar (its LCL, D3 * MR-bar, is 0)

// The mean; nullopt for no values.
std::optional<double> Mean(std::span<const double> values);
// The overall sample standard deviation (divisor n - 1); nullopt for fewer than 2 values.
std::optional<double> SampleStdDev(std::span<const double> values);
// The moving ranges |x[i] - x[i-1]|, one per point from the second on: element k belongs to point
// k + 1. Empty for fewer than 2 values.
std::vector<double> MovingRanges(std::span<const double> values);

// The limits of an I-MR chart. The I chart's limits are the 3-sigma edges, centre +- 3 *
// sigma_within (the textbook's +- 2.66 * MR-bar, 2.66 being 3 / d2 rounded).
struct ImrLimits {
  double centre = 0;        // mean of the baseline
  double mr_bar = 0;        // mean moving range of the baseline: the MR chart's centre line
  double sigma_within = 0;  // MR-bar / d2
  double i_ucl = 0;         // centre + 3 * sigma_within
  double i_lcl = 0;         // centre - 3 * sigma_within
  double mr_ucl = 0;        // D4 * MR-bar; the MR chart's LCL is 0
};
// The limits of a chart whose centre and mean moving range are these.
ImrLimits ImrLimitsFrom(double centre, double mr_bar);
// The limits a baseline of values gives; nullopt for fewer than 2 points (no moving range). When
// every baseline value is the same, MR-bar is 0 and all the limits collapse onto the centre: a
// point off the centre then lies beyond every zone edge (it breaks rule 1), one on it does not.
std::optional<ImrLimits> ImrLimitsOf(std::span<const double> baseline);

// A chart's baseline without a configured period: its window's first saves, this many.
inline constexpr std::size_t kBaselinePoints = 25;

// The Western Electric rules, by their usual numbers. The zones are counted in sigma_within
// around the centre, on one side of it at a time; "beyond" means strictly beyond, so a point
// exactly on a zone edge (1, 2 or 3 sigma) is not beyond it and a point exactly on the centre is on
// neither side (it ends a rule 4 run).
enum class WesternElectricRule : unsigned {
  kBeyond3Sigma = 1,            // one point beyond 3 sigma (outside the I chart's limits)
  kTwoOfThreeBeyond2Sigma = 2,  // two of three consecutive points beyond 2 sigma, same side
  kFourOfFiveBeyond1Sigma = 3,  // four of five consecutive points beyond 1 sigma, same side
  kEightOnOneSide = 4,          // eight consecutive points on the same side of the centre
};

// The rules one point breaks: a small bit set, bit n - 1 for rule n.
class RuleSet {
 public:
  constexpr RuleSet() = default;
  constexpr RuleSet(std::initializer_list<WesternElectricRule> rules) {
    for (WesternElectricRule rule : rules) Add(rule);
  }
  constexpr void Add(WesternElectricRule rule) { bits_ |= Bit(rule); }
  constexpr bool Has(WesternElectricRule rule) const { return (bits_ & Bit(rule)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr unsigned Bits() const { return bits_; }
  bool operator==(const RuleSet&) const = default;

 private:
  static constexpr unsigned Bit(WesternElectricRule rule) { return 1u << (static_cast<unsigned>(rule) - 1); }
  unsigned bits_ = 0;
};

// For each point, in order, the rules it breaks against the limits (their centre and
// sigma_within). A rule is marked at the point that completes its pattern, the last point of it,
// and only if that point is itself one of the points beyond (for rule 4: on the side): two points
// beyond 2 sigma followed by one inside mark the second, not the third. A pattern that goes on is
// marked again at each point that completes it anew (a ninth point on the same side breaks rule 4
// again). At the start of the series the windows hold the points there are: the first two points
// beyond 2 sigma on one side already break rule 2.
std::vector<RuleSet> IndividualsRuleBreaks(std::span<const double> values, const ImrLimits& limits);
// For each moving range (as MovingRanges numbers them), whether it lies strictly above the MR
// chart's UCL: rule 1 on the MR chart.
std::vector<bool> MovingRangesAboveLimit(std::span<const double> values, const ImrLimits& limits);
// In control: no point breaks any rule on the I chart and no moving range lies above its UCL.
bool InControl(std::span<const RuleSet> point_rules, const std::vector<bool>& moving_ranges_above);

// Tolerance limits; either may be absent (a one-sided tolerance).
struct ToleranceLimits {
  std::optional<double> lower;
  std::optional<double> upper;
};

// Process capability of a series of values, judged against the tolerance limits. Every index
// uses the mean of these values; Cp and Cpk their sigma_within (their own MR-bar / d2, in their
// order), Pp and Ppk their overall sample standard deviation:
//   Cp  = (USL - LSL) / (6 sigma_within)      Cpk = min(USL - mean, mean - LSL) / (3 sigma_within)
//   Pp  = (USL - LSL) / (6 s)                 Ppk = min(USL - mean, mean - LSL) / (3 s)
// With one limit only, Cpk and Ppk take that side alone; Cp and Pp are undefined. Cpk and Ppk are
// negative when the mean lies outside a limit. Each is nullopt when undefined: fewer than 2 values,
// a sigma of 0 (all values equal), no limit at all, or a lower limit above the upper one.
struct Capability {
  std::optional<double> cp;
  std::optional<double> cpk;
  std::optional<double> pp;
  std::optional<double> ppk;
};
Capability CapabilityOf(std::span<const double> values, const ToleranceLimits& tolerance);
// The spread index, (USL - LSL) / (6 sigma): Cp with sigma_within, Pp with the overall sigma.
std::optional<double> SpreadIndex(const ToleranceLimits& tolerance, double sigma);
// The centring index, the nearer limit's distance from the mean in units of 3 sigma (the one
// limit's when only one is given): Cpk with sigma_within, Ppk with the overall sigma.
std::optional<double> CentringIndex(const ToleranceLimits& tolerance, double mean, double sigma);

// One bar of a histogram of integers: the values low..high, both included (drawn from low - 0.5
// to high + 0.5).
struct HistogramBin {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::int64_t count = 0;
  bool operator==(const HistogramBin&) const = default;
};
inline constexpr std::size_t kMaxHistogramBins = 30;
// Values beyond +- 2^52 are no calibration values: no histogram is made of them.
inline constexpr std::int64_t kHistogramReach = std::int64_t{1} << 52;
// A histogram of integer values: bins of equal integer width from the smallest covered value up,
// covering the data and the tolerance limits (each limit's integers below and above it; a
// limit beyond kHistogramReach is left out). About sqrt(n) bins (rounded, at least 1, at most
// kMaxHistogramBins), as few as the width needs: width = ceil(covered integers / that number).
// Empty for no values or a value beyond kHistogramReach.
std::vector<HistogramBin> HistogramOf(std::span<const std::int64_t> values, const ToleranceLimits& tolerance);

// One row of a Pareto of failure causes.
struct ParetoRow {
  std::string cause;
  std::int64_t count = 0;
  double share = 0;             // count / total, a fraction
  double cumulative_share = 0;  // this row's and every row's above it; 1 on the last row
  bool operator==(const ParetoRow&) const = default;
};
// The causes sorted by count, highest first, ties by the cause's bytes (unsigned, as strcmp), each
// with its share and cumulative share of the total. The same cause given twice counts once with
// the sum; a cause with a count of 0 or less failed nothing and is left out. Empty for no causes.
std::vector<ParetoRow> ParetoOf(std::span<const std::pair<std::string, std::int64_t>> causes);

}  // namespace lineview
