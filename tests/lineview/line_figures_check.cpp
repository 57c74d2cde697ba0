// The figures of every view of the hand-made line (line_view_fixture.h, where each is worked out),
// checked against a record source: the bench's file in line_view_tests, the server in
// line_view_pg_tests.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "tests/lineview/line_view_fixture.h"

namespace lineview {
// Readable failures.
void PrintTo(const ParetoRow& r, std::ostream* os) {
  *os << '"' << r.cause << "\" " << r.count << " " << r.share << " " << r.cumulative_share;
}
// gtest finds PrintTo by argument-dependent lookup, so these overloads have to be in lineview, the
// namespace of their types; without them a failed comparison would show raw bytes or whatever
// default gtest falls back to.
void PrintTo(const RuleSet& r, std::ostream* os) { *os << "rules bits " << r.Bits(); }
}  // namespace lineview

namespace line_fixture {

namespace {

using lineview::BenchState;
using lineview::PageFilter;
using lineview::RuleSet;
using R = lineview::WesternElectricRule;

// Wide enough for expected values written to six decimals: a capability of 1.41421356 against the
// literal 1.414214 differs by about 0.44e-6 and still passes.
constexpr double kTolerance = 1e-6;

// An argument left out stays nullopt and does not narrow the selection. Filter({}) leaves both
// ends of the window open as well, which the cases below use for the whole record.
PageFilter Filter(records::Window window, std::optional<std::string> station = std::nullopt,
                  std::optional<std::int64_t> firmware = std::nullopt) {
  PageFilter filter;
  filter.window = window, filter.station = std::move(station), filter.firmware = firmware;
  return filter;
}

// A yield row as a tuple: group, runs, passed runs, units, passed units, first-pass units, retests.
using YieldTuple =
    std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
// Keeps the order of the rows, so comparing the result also checks how they are sorted and that
// the total row comes last.
std::vector<YieldTuple> Tuples(const std::vector<records::YieldRow>& rows) {
  std::vector<YieldTuple> out;
  for (const auto& r : rows) {
    out.emplace_back(r.group, r.runs, r.passed_runs, r.units, r.passed_units, r.first_pass_units, r.retests);
  }
  return out;
}

using Hours = std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>;
// Copies each entry as it comes, without dropping empty hours. The expected lists hold just the
// hours that have runs, so a source that reported an hour with 0 runs would fail the comparison.
Hours HoursOf(const lineview::YieldFigures& f) {
  Hours out;
  for (const auto& h : f.hours) out.emplace_back(h.start_ms, h.runs, h.passed);
  return out;
}

// Order counts here too: causes with equal counts must come in the expected sequence.
std::vector<std::pair<std::string, std::int64_t>> Causes(const std::vector<lineview::Cause>& causes) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& c : causes) out.emplace_back(c.text, c.runs);
  return out;
}

// These texts are compared whole with what the source yields, quotes and punctuation included. A
// change to the wording of a cause has to be made here as well. The name gives the button pressed
// first and the step it was pressed at second.
const std::string kPlusAtMinus = "sequential: \"+\" pressed out of turn at step \"-\"";
const std::string kMinusAtPlus = "sequential: \"-\" pressed out of turn at step \"+\"";
const std::string kBangAtPlus = "handbrake: \"(!)\" pressed out of turn at step \"+\"";
const std::string kHbFail = "handbrake: FAIL";
const std::string kHbIncomplete = "handbrake: Incomplete!";

// Checks the tiles at kNow first, then reads the board again at later moments to see the states
// change while the record stays the same.
void ExpectBoard(records::RecordSource& source) {
  records::DayCutter cutter;
  lineview::Board board;
  std::string error;
  ASSERT_TRUE(lineview::ReadBoard(source, Config(), ClockAt(kNow, cutter), &board, &error)) << error;
  // The shift is named by the bench's wall clock, which in this season runs an hour ahead of the
  // times given to At: 06:00 on the wall is At 05:00, and 14:00 is At 13:00.
  EXPECT_EQ(board.shift.name, "06:00\u201314:00");
  EXPECT_EQ(board.shift.start_ms, At("2026-12-15T05:00"));
  EXPECT_EQ(board.shift.end_ms, At("2026-12-15T13:00"));
  ASSERT_EQ(board.tiles.size(), 2u);
  const lineview::Tile& a = board.tiles[0];
  const lineview::Tile& b = board.tiles[1];
  EXPECT_EQ(a.station, "A");
  EXPECT_EQ(a.state, BenchState::kConnected);
  EXPECT_EQ(a.last_event_ms, At("2026-12-15T12:21"));
  EXPECT_EQ(a.serial, "U7");
  EXPECT_EQ(a.last_result, "testing");  // its sequential test passed; the handbrake's is under way
  EXPECT_EQ(a.units_today, 7);          // U7 counts once its run has settled
  ASSERT_TRUE(a.first_pass_yield_today);
  // One first-pass unit among the 7 counted, the same pair as bench A's row in ExpectYield.
  EXPECT_DOUBLE_EQ(*a.first_pass_yield_today, 1.0 / 7);
  // The tile stops at three causes. Bench A also has one incomplete handbrake run and one "-"
  // pressed at "+" today, as the Pareto counts less bench B's show. Equal counts are not sorted by
  // text here: FAIL stands before "(!)", while the Pareto has them the other way round.
  EXPECT_EQ(Causes(a.top_failures),
            (std::vector<std::pair<std::string, std::int64_t>>{{kPlusAtMinus, 2}, {kHbFail, 1}, {kBangAtPlus, 1}}));
  EXPECT_EQ(b.station, "B");
  EXPECT_EQ(b.state, BenchState::kIdle);
  EXPECT_EQ(b.last_event_ms, At("2026-12-15T12:24"));
  EXPECT_EQ(b.serial, "V4");  // written in the run, none read
  EXPECT_EQ(b.last_result, "pass");
  EXPECT_EQ(b.units_today, 3);
  ASSERT_TRUE(b.first_pass_yield_today);
  // The denominator is 3 although the bench ran 4 tests today: the run of V1 is a retest of a unit
  // from the day before.
  EXPECT_DOUBLE_EQ(*b.first_pass_yield_today, 2.0 / 3);
  EXPECT_EQ(Causes(b.top_failures),
            (std::vector<std::pair<std::string, std::int64_t>>{{kPlusAtMinus, 1}, {kHbIncomplete, 1}}));

  // Silent after 15 minutes without an event: A's last is 12:21, B's 12:24.
  const struct {
    const char* now;
    BenchState a, b;
  } states[] = {
      {"2026-12-15T12:36:00", BenchState::kConnected, BenchState::kIdle},
      {"2026-12-15T12:36:01", BenchState::kSilent, BenchState::kIdle},
      {"2026-12-15T12:39:01", BenchState::kSilent, BenchState::kSilent},
  };
  // The limit is exclusive. At 12:36:00 bench A has been quiet for exactly 15 minutes and is still
  // connected; one second later it is silent. Bench B passes from idle to silent in the same way
  // at 12:39:01, three minutes after A.
  for (const auto& c : states) {
    SCOPED_TRACE(c.now);
    lineview::Board later;
    ASSERT_TRUE(lineview::ReadBoard(source, Config(), ClockAt(At(c.now), cutter), &later, &error)) << error;
    ASSERT_EQ(later.tiles.size(), 2u);
    EXPECT_EQ(later.tiles[0].state, c.a);
    EXPECT_EQ(later.tiles[1].state, c.b);
  }
}

void ExpectYield(records::RecordSource& source) {
  records::DayCutter cutter;
  // The window goes into ReadYield twice, once inside the filter for the day and station rows and
  // once by itself for the hours. The second half of this function gives the two different ranges.
  const records::Window today = lineview::TodayWindow(ClockAt(kNow, cutter));
  std::string error;
  lineview::YieldFigures line;
  ASSERT_TRUE(lineview::ReadYield(source, Filter(today), today, &line, &error)) << error;
  // The run under way at A (a9: its sequential test passed, no run_ended yet) has no result yet and
  // is not counted: 12 tested runs, A's 9 less that one.
  const YieldTuple day_total{"total", 12, 4, 10, 4, 3, 2};
  // A total row follows the days even when there is just one day. In it, runs less units gives the
  // retests (12 - 10 = 2), and passed units less first-pass units gives the units that needed a
  // retest to pass (4 - 3 = 1).
  EXPECT_EQ(Tuples(line.by_day), (std::vector<YieldTuple>{{"2026-12-15", 12, 4, 10, 4, 3, 2}, day_total}));
  // The stations add up to the total: 8 + 4 runs, 7 + 3 units, 1 + 1 retests. V1 counts as a
  // retest at B although its first run lies before this window, so the source has to look further
  // back than the filter.
  EXPECT_EQ(Tuples(line.by_station),
            (std::vector<YieldTuple>{{"A", 8, 2, 7, 2, 1, 1}, {"B", 4, 2, 3, 2, 2, 1}, day_total}));
  // The day starts at At 23:00 of the 14th, which is midnight on the wall clock. The hours add up
  // to the day's 12 runs and 4 passes.
  EXPECT_EQ(HoursOf(line), (Hours{{At("2026-12-14T23:00"), 1, 0},
                                  {At("2026-12-15T05:00"), 2, 0},
                                  {At("2026-12-15T06:00"), 2, 2},
                                  {At("2026-12-15T07:00"), 1, 0},
                                  {At("2026-12-15T08:00"), 1, 0},
                                  {At("2026-12-15T09:00"), 2, 0},
                                  {At("2026-12-15T10:00"), 1, 1},
                                  {At("2026-12-15T11:00"), 1, 0},
                                  {At("2026-12-15T12:00"), 1, 1}}));  // a9, under way, not yet

  // Bench B from the 14th (its wall clock): V1 is the 14th's unit, its run of the 15th a retest.
  lineview::YieldFigures b;
  // The end is left open, so the range runs from midnight of the 14th onwards.
  const PageFilter from_14th = Filter({*records::ParseTimeArg("2026-12-14"), std::nullopt}, "B");
  ASSERT_TRUE(lineview::ReadYield(source, from_14th, today, &b, &error)) << error;
  const YieldTuple b_total{"total", 5, 2, 4, 2, 2, 1};
  EXPECT_EQ(Tuples(b.by_day),
            (std::vector<YieldTuple>{{"2026-12-14", 1, 0, 1, 0, 0, 0}, {"2026-12-15", 4, 2, 3, 2, 2, 1}, b_total}));
  EXPECT_EQ(Tuples(b.by_station), (std::vector<YieldTuple>{{"B", 5, 2, 4, 2, 2, 1}, b_total}));
  // Only today's hours appear: 4 of the 5 runs in the rows above, since the run of the 14th is
  // outside the separate window.
  EXPECT_EQ(HoursOf(b), (Hours{{At("2026-12-15T05:00"), 1, 0},
                               {At("2026-12-15T06:00"), 1, 1},
                               {At("2026-12-15T11:00"), 1, 0},
                               {At("2026-12-15T12:00"), 1, 1}}));
}

void ExpectFailures(records::RecordSource& source) {
  records::DayCutter cutter;
  const records::Window today = lineview::TodayWindow(ClockAt(kNow, cutter));
  std::string error;
  lineview::FailureFigures line;
  ASSERT_TRUE(lineview::ReadFailures(source, Filter(today), &line, &error)) << error;
  // Shares are taken over failed and incomplete runs together, 6 + 2 = 8, so 3 runs give 0.375 and
  // the cumulative share ends at 1. Eighths are exact in binary, which lets the rows be compared
  // without a tolerance. Equal counts are sorted by text: the quote character in "(!)" sorts
  // before the F of FAIL, and "handbrake" before "sequential".
  EXPECT_EQ(line.pareto, (std::vector<lineview::ParetoRow>{{kPlusAtMinus, 3, 0.375, 0.375},
                                                           {kHbIncomplete, 2, 0.25, 0.625},
                                                           {kBangAtPlus, 1, 0.125, 0.75},
                                                           {kHbFail, 1, 0.125, 0.875},
                                                           {kMinusAtPlus, 1, 0.125, 1.0}}));
  EXPECT_EQ(line.failed, 6);
  EXPECT_EQ(line.incomplete, 2);
  ASSERT_EQ(line.by_station.size(), 2u);
  EXPECT_EQ(std::tie(line.by_station[0].station, line.by_station[0].failed, line.by_station[0].incomplete),
            std::make_tuple(std::string("A"), std::int64_t{5}, std::int64_t{1}));
  EXPECT_EQ(std::tie(line.by_station[1].station, line.by_station[1].failed, line.by_station[1].incomplete),
            std::make_tuple(std::string("B"), std::int64_t{1}, std::int64_t{1}));

  lineview::FailureFigures b;
  ASSERT_TRUE(lineview::ReadFailures(source, Filter(today, "B"), &b, &error)) << error;
  // Under a station filter the shares are worked out again over that bench's runs alone: 1 of 2
  // each, not 1 of 8.
  EXPECT_EQ(b.pareto, (std::vector<lineview::ParetoRow>{{kHbIncomplete, 1, 0.5, 0.5}, {kPlusAtMinus, 1, 0.5, 1.0}}));
  EXPECT_EQ(b.failed, 1);
  EXPECT_EQ(b.incomplete, 1);
  ASSERT_EQ(b.by_station.size(), 1u);
  EXPECT_EQ(b.by_station[0].station, "B");
}

// A half-open slice, s<from> up to but not including s<to>. Nothing checks the bounds, so both
// must lie within kTriggerSeries.
std::vector<double> Series(std::size_t from, std::size_t to) {
  return std::vector<double>(kTriggerSeries.begin() + static_cast<std::ptrdiff_t>(from),
                             kTriggerSeries.begin() + static_cast<std::ptrdiff_t>(to));
}
// Takes the first list by value, so it can be extended and returned without touching the caller's.
std::vector<double> Joined(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs one table of cases over a single value's chart, then checks what the table leaves out: the
// run behind each point, the charts of every value, capability and histogram.
void ExpectCalibration(records::RecordSource& source) {
  const records::Window series{Moment("2026-12-01T00:00"), Moment("2026-12-04T00:00")};
  // The saves are an hour apart from s00 at midnight, so 25 hours later is s25. Windows include
  // their start and exclude their end: this one begins with s25, while w25 below ends at the same
  // moment and stops at s24.
  const records::Window from_s25{Moment("2026-12-02T01:00"), Moment("2026-12-04T00:00")};
  // Keyed by the index of the point in the chart, at which the pattern is complete. Points that
  // break no rule are not listed.
  const std::map<std::size_t, RuleSet> series_rules{{26, {R::kBeyond3Sigma}},
                                                    {32, {R::kTwoOfThreeBeyond2Sigma}},
                                                    {40, {R::kFourOfFiveBeyond1Sigma}},
                                                    {49, {R::kEightOnOneSide}}};
  // The same points as in series_rules, counted from s25: 26 becomes 1, 32 becomes 7, 40 becomes
  // 15 and 49 becomes 24.
  const std::map<std::size_t, RuleSet> from_s25_rules{{1, {R::kBeyond3Sigma}},
                                                      {7, {R::kTwoOfThreeBeyond2Sigma}},
                                                      {15, {R::kFourOfFiveBeyond1Sigma}},
                                                      {24, {R::kEightOnOneSide}}};
  // The first value only fixes the type; the configuration used is the one read below from the
  // fixture's keys plus a baseline.
  auto baseline = Config();
  std::vector<std::string> problems;
  baseline = lineview::ReadLineConfig(
      [] {
        auto keys = ConfigKeys();
        // The end is excluded, so s08, saved at 08:00, stays out and the baseline has 8 points.
        keys["line-baseline"] = "2026-12-01T00:00Z 2026-12-01T08:00Z";  // s00..s07
        return keys;
      }(),
      &problems);
  // The message is evaluated only when the assertion fails, so front() is not called on an empty
  // list.
  ASSERT_TRUE(problems.empty()) << problems.front();

  struct Case {
    const char* name;
    PageFilter filter;
    // Points at one of the two local configurations. The loop also compares this address to tell
    // whether a configured baseline is expected.
    const lineview::LineConfig* config;
    std::vector<double> values;
    // nullopt means that no limits are expected: a single point has no moving range to derive them
    // from.
    std::optional<std::pair<double, double>> limits;  // centre, MR-bar
    // Without a configured baseline, the first 25 points of the chart, or as many as there are: 2
    // for firmware 1.02 and 1 for bench B.
    std::int64_t baseline_points;
    std::optional<std::map<std::size_t, RuleSet>> rules;  // the points that break one; unchecked: none
    // Compared only when rules is set, so an empty list beside an unset rules states nothing.
    std::vector<std::size_t> mr_above;
    // The firmwares found under the window and the station, whatever firmware is selected: the
    // cases for 2.12 and for 1.02 both expect the two of them.
    std::vector<std::int64_t> firmwares;
  };
  const lineview::LineConfig line = Config();
  // In the last case the baseline s00..s07 lies before the window shown. The limits still come
  // from it, centre 100 and MR-bar 2, so the rules break at the same points as in the first case,
  // and the high moving range moves from 51 to 26.
  const std::vector<Case> cases{
      {"the series' window", Filter(series), &line, Series(0, 54), {{100, 2}}, 25, series_rules, {51}, {kNewFirmware}},
      {"bench A and firmware 2.12 of the whole record",
       Filter({}, "A", kNewFirmware),
       &line,
       Series(0, 54),
       {{100, 2}},
       25,
       series_rules,
       {51},
       {kOldFirmware, kNewFirmware}},
      {"firmware 1.02",
       Filter({}, std::nullopt, kOldFirmware),
       &line,
       {90, 91},
       {{90.5, 1}},
       2,
       std::map<std::size_t, RuleSet>{},
       {},
       {kOldFirmware, kNewFirmware}},
      {"bench B: one save, no limits",
       Filter({}, "B"),
       &line,
       {110},
       std::nullopt,
       1,
       std::map<std::size_t, RuleSet>{},
       {},
       {kNewFirmware}},
      // The first 25: 90, 91, 110, s00..s21: centre (291 + 2202) / 25 = 99.72; moving ranges 1, 19,
      // 10 and 21 of 2: MR-bar 72 / 24 = 3.
      {"the whole record",
       Filter({}),
       &line,
       Joined({90, 91, 110}, Series(0, 54)),
       {{99.72, 3}},
       25,
       std::nullopt,
       {},
       {kOldFirmware, kNewFirmware}},
      // s25..s49: centre 2514 / 25 = 100.56; moving ranges 6 6 0 0 4 4 4 4 0 0 2 0 2 2 0 2 1 0...: 37 / 24.
      {"from s25, limits from its first 25",
       Filter(from_s25),
       &line,
       Series(25, 54),
       {{100.56, 37.0 / 24}},
       25,
       std::nullopt,
       {},
       {kNewFirmware}},
      {"from s25, limits from the configured baseline",
       Filter(from_s25),
       &baseline,
       Series(25, 54),
       {{100, 2}},
       8,
       from_s25_rules,
       {26},
       {kNewFirmware}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lineview::CalibrationFigures f;
    std::string error;
    ASSERT_TRUE(lineview::ReadCalibration(source, *c.config, c.filter, "handbrake_trigger", &f, &error)) << error;
    EXPECT_EQ(f.firmwares, c.firmwares);
    ASSERT_EQ(f.charts.size(), 1u);
    const lineview::ValueChart& chart = f.charts[0];
    // Has to be fatal, as the next line reads through the pointer.
    ASSERT_NE(chart.value, nullptr);
    EXPECT_EQ(chart.value->name, "handbrake_trigger");
    std::vector<double> values;
    for (const auto& p : chart.points) values.push_back(p.value);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(chart.baseline_points, c.baseline_points);
    EXPECT_EQ(chart.baseline_configured, c.config == &baseline);
    // Fatal on a mismatch, so that the block below never reads limits that are not there.
    ASSERT_EQ(chart.limits.has_value(), c.limits.has_value());
    if (c.limits) {
      EXPECT_NEAR(chart.limits->centre, c.limits->first, kTolerance);
      EXPECT_NEAR(chart.limits->mr_bar, c.limits->second, kTolerance);
    }
    if (c.rules) {
      std::map<std::size_t, RuleSet> broken;
      // Keeps just the points that break something, which turns one entry per point into the
      // sparse form of the expected maps.
      for (std::size_t i = 0; i < chart.rules.size(); ++i) {
        if (!chart.rules[i].Empty()) broken[i] = chart.rules[i];
      }
      EXPECT_EQ(broken, *c.rules);
      std::vector<std::size_t> above;
      for (std::size_t i = 0; i < chart.mr_above.size(); ++i) {
        if (chart.mr_above[i]) above.push_back(i);
      }
      EXPECT_EQ(above, c.mr_above);
      // In control means that no rule is broken and no moving range is too high. Bench B's single
      // save, without limits, therefore counts as in control.
      EXPECT_EQ(chart.in_control, broken.empty() && above.empty());
    }
  }

  // The points carry their run: o1 first, in the order the runs started.
  lineview::CalibrationFigures all;
  std::string error;
  ASSERT_TRUE(lineview::ReadCalibration(source, line, Filter({}), "handbrake_trigger", &all, &error)) << error;
  ASSERT_EQ(all.charts.size(), 1u);
  // The checks below read up to index 3, where s00 follows the three older points 90, 91 and 110.
  ASSERT_GE(all.charts[0].points.size(), 4u);
  const lineview::ChartPoint& o1 = all.charts[0].points[0];
  EXPECT_EQ(std::tie(o1.run_id, o1.station, o1.serial, o1.started_ms),
            std::make_tuple(std::string("o1"), std::string("A"), std::string("G1"), At("2026-11-20T08:00")));
  EXPECT_EQ(o1.firmware, kOldFirmware);
  EXPECT_EQ(all.charts[0].points[3].run_id, "s00");

  // Capability of s00..s24 against 90..106, and every value's chart in the window, in order.
  lineview::CalibrationFigures first25;
  const records::Window w25{Moment("2026-12-01T00:00"), Moment("2026-12-02T01:00")};
  // With nullopt for the value, a chart is expected for each entry of CalibrationValues(),
  // including those without points.
  ASSERT_TRUE(lineview::ReadCalibration(source, line, Filter(w25), std::nullopt, &first25, &error)) << error;
  ASSERT_EQ(first25.charts.size(), lineview::CalibrationValues().size());
  for (std::size_t i = 0; i < first25.charts.size(); ++i) {
    // Compares addresses, not names: each chart must point into the shared list itself, at its own
    // position.
    EXPECT_EQ(first25.charts[i].value, &lineview::CalibrationValues()[i]);
  }
  // ASSERT macros cannot be used in a function that returns a value, so an unknown name is
  // recorded as a failure and the first chart stands in to let the checks go on. The returned
  // reference lives as long as first25.
  const auto chart_of = [&](std::string_view name) -> const lineview::ValueChart& {
    for (const auto& chart : first25.charts) {
      if (chart.value->name == name) return chart;
    }
    ADD_FAILURE() << "no chart of " << name;
    return first25.charts.front();
  };
  const lineview::ValueChart& trigger = chart_of("handbrake_trigger");
  EXPECT_EQ(trigger.points.size(), 25u);
  EXPECT_TRUE(trigger.in_control);
  ASSERT_TRUE(trigger.tolerance);
  EXPECT_EQ(trigger.tolerance->lower, 90);
  EXPECT_EQ(trigger.tolerance->upper, 106);
  const lineview::Capability& cap = trigger.capability;
  ASSERT_TRUE(cap.cp && cap.cpk && cap.pp && cap.ppk);
  // Cp and Cpk use the spread from the moving ranges, 2 / 1.128 = 1.773: Cp is 16 / (6 * 1.773) =
  // 1.504, and Cpk takes the nearer limit, (106 - 100) / (3 * 1.773) = 1.128. Pp and Ppk use the
  // overall standard deviation, here the square root of 2: 16 / 8.485 = 1.885618 and 6 / 4.243 =
  // 1.414214.
  EXPECT_NEAR(*cap.cp, 1.504, kTolerance);
  EXPECT_NEAR(*cap.cpk, 1.128, kTolerance);
  EXPECT_NEAR(*cap.pp, 1.885618, kTolerance);
  EXPECT_NEAR(*cap.ppk, 1.414214, kTolerance);
  // Bins are four wide with both ends included, starting at the lower tolerance. The last reaches
  // 109 because the upper tolerance, 106, needs a bin of its own. Empty bins are kept, and 19 + 6
  // accounts for the 25 points.
  EXPECT_EQ(trigger.histogram, (std::vector<lineview::HistogramBin>{
                                   {90, 93, 0}, {94, 97, 0}, {98, 101, 19}, {102, 105, 6}, {106, 109, 0}}));
  const lineview::ValueChart& rest = chart_of("handbrake_rest");
  EXPECT_EQ(rest.points.size(), 25u);
  EXPECT_EQ(rest.points.back().value, kRest);
  EXPECT_FALSE(rest.tolerance);
  // Capability is measured against a tolerance, so a value without one has none of the four
  // figures, however many points it has.
  EXPECT_FALSE(rest.capability.cp || rest.capability.cpk || rest.capability.pp || rest.capability.ppk);
  EXPECT_TRUE(chart_of("sequential_up").points.empty());  // no sequential calibration was saved
}

void ExpectUnitsAndBenches(records::RecordSource& source) {
  std::string error;
  lineview::UnitFigures u1;
  ASSERT_TRUE(lineview::ReadUnit(source, "u1", &u1, &error)) << error;  // serials in any case
  ASSERT_EQ(u1.runs.size(), 2u);
  EXPECT_EQ(u1.runs[0].run_id, "a2");
  EXPECT_EQ(u1.runs[1].run_id, "a3");
  std::vector<std::string> history;
  // The events of both runs form one list, run after run, each in the order it happened.
  for (const auto& e : u1.events) history.push_back(e.run_id + " " + e.type);
  EXPECT_EQ(history, (std::vector<std::string>{"a2 run_started", "a2 test_result", "a2 run_ended", "a3 run_started",
                                               "a3 test_result", "a3 test_result", "a3 run_ended"}));
  lineview::UnitFigures v4;
  ASSERT_TRUE(lineview::ReadUnit(source, "V4", &v4, &error)) << error;
  ASSERT_EQ(v4.runs.size(), 1u);
  EXPECT_EQ(v4.runs[0].run_id, "b4");
  EXPECT_EQ(v4.runs[0].serial_text, "V4");
  // A serial that was typed and not read still finds its run; serial_read is what tells the two
  // apart.
  EXPECT_FALSE(v4.runs[0].serial_read);
  lineview::UnitFigures none;
  // An unknown serial is not an error: the call succeeds with empty lists.
  ASSERT_TRUE(lineview::ReadUnit(source, "Z9", &none, &error)) << error;
  EXPECT_TRUE(none.runs.empty());
  EXPECT_TRUE(none.events.empty());

  std::vector<lineview::BenchRow> benches;
  ASSERT_TRUE(lineview::ReadBenches(source, &benches, &error)) << error;
  ASSERT_EQ(benches.size(), 2u);
  const auto row = [](const lineview::BenchRow& b) {
    return std::make_tuple(b.station, b.tool_version, b.last_event_ms, b.last_serial, b.last_result);
  };
  // The last result is "incomplete" for the run that the board shows as "testing". ReadBenches
  // gets no clock and reports the unfinished run as it stands in the record.
  EXPECT_EQ(row(benches[0]), std::make_tuple(std::string("A"), std::string("1.12"), At("2026-12-15T12:21"),
                                             std::string("U7"), std::string("incomplete")));
  EXPECT_EQ(row(benches[1]), std::make_tuple(std::string("B"), std::string("1.13"), At("2026-12-15T12:24"),
                                             std::string("V4"), std::string("pass")));
}

}  // namespace

// The one function here visible to other translation units. Each group has its own block so that
// its trace ends with it, and its own function so that a fatal assertion leaves that group alone
// and the following ones still run.
void ExpectLineFigures(records::RecordSource& source) {
  {
    SCOPED_TRACE("board");
    ExpectBoard(source);
  }
  {
    SCOPED_TRACE("yield");
    ExpectYield(source);
  }
  {
    SCOPED_TRACE("failures");
    ExpectFailures(source);
  }
  {
    SCOPED_TRACE("calibration");
    ExpectCalibration(source);
  }
  {
    SCOPED_TRACE("units and benches");
    ExpectUnitsAndBenches(source);
  }
}

}  // namespace line_fixture
