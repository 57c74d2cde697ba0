// The line view's figures: the small rules as tables (a bench's state, a failure's cause, the
// configuration, the shift and the day on a clock across the clocks' changes), and every view's
// figures of the hand-made line read from a bench's file (line_figures_check.cpp; the same checks
// run against the server in figures_pg_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "tests/lineview/line_view_fixture.h"
#include "tests/support/scratch_files.h"

namespace {

using line_fixture::At;
using lineview::BenchState;
using lineview::LineConfig;

constexpr std::int64_t kMinute = 60'000;

TEST(BenchStateRule, SilentPastTheLimitElseConnectedWhileTheRunIsOpen) {
  const std::int64_t last = At("2026-12-15T12:00");
  const std::int64_t limit = 15 * kMinute;
  const struct {
    std::int64_t now;
    bool ended;
    BenchState state;
  } cases[] = {
      {last, false, BenchState::kConnected},
      {last, true, BenchState::kIdle},
      {last + limit, false, BenchState::kConnected},  // exactly at the limit: not yet silent
      {last + limit, true, BenchState::kIdle},
      {last + limit + 1, false, BenchState::kSilent},  // an open run on a quiet bench is silent too
      {last + limit + 1, true, BenchState::kSilent},
      {last - kMinute, false, BenchState::kConnected},  // a bench clock ahead of the line's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now - last << " ended " << c.ended);
    EXPECT_EQ(lineview::StateOf(last, c.ended, c.now, limit), c.state);
  }
  EXPECT_EQ(lineview::BenchStateName(BenchState::kConnected), "connected");
  EXPECT_EQ(lineview::BenchStateName(BenchState::kIdle), "idle");
  EXPECT_EQ(lineview::BenchStateName(BenchState::kSilent), "silent");
}

TEST(CauseRule, NamesTheTestAndWhatWentWrong) {
  const struct {
    const char *result, *test, *button, *step, *text;
  } cases[] = {
      {"fail", "sequential", "+", "-", "sequential: \"+\" pressed out of turn at step \"-\""},
      {"fail", "handbrake", "(!)", "+", "handbrake: \"(!)\" pressed out of turn at step \"+\""},
      {"fail", "handbrake", "", "", "handbrake: FAIL"},
      {"incomplete", "handbrake", "", "", "handbrake: Incomplete!"},
      {"incomplete", "sequential", "", "", "sequential: Incomplete!"},
      {"fail", "", "", "", "no test: FAIL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineview::CauseText(c.result, c.test, c.button, c.step), c.text);
  }
}

TEST(LineConfigRules, ShiftStartsAreAscendingDistinctClockTimes) {
  using Starts = std::optional<std::vector<int>>;
  const std::pair<const char*, Starts> cases[] = {
      {"06:00 14:00 22:00", std::vector<int>{360, 840, 1320}},
      {"00:00", std::vector<int>{0}},
      {"  23:59 ", std::vector<int>{1439}},
      {"", std::nullopt},
      {"6:00", std::nullopt},
      {"24:00", std::nullopt},
      {"06:60", std::nullopt},
      {"-1:00", std::nullopt},
      {"+6:00", std::nullopt},
      {"22:00 06:00", std::nullopt},
      {"06:00 06:00", std::nullopt},
      {"06:00,14:00", std::nullopt},
  };
  for (const auto& [text, starts] : cases) EXPECT_EQ(lineview::ParseShifts(text), starts) << '"' << text << '"';
}

TEST(LineConfigRules, ToleranceLimitsAreTwoFiniteNumbersOrADashLowerBelowUpper) {
  struct Case {
    const char* text;
    bool valid;
    std::optional<double> lower, upper;
  };
  const Case cases[] = {
      {"10 40", true, 10, 40},
      {"- 40", true, std::nullopt, 40},
      {"10 -", true, 10, std::nullopt},
      {"-5 5.5", true, -5, 5.5},
      {"- -", false, std::nullopt, std::nullopt},
      {"40 10", false, std::nullopt, std::nullopt},
      {"10 10", false, std::nullopt, std::nullopt},
      {"10", false, std::nullopt, std::nullopt},
      {"10 20 30", false, std::nullopt, std::nullopt},
      {"a 10", false, std::nullopt, std::nullopt},
      {"10 40x", false, std::nullopt, std::nullopt},
      {"nan 10", false, std::nullopt, std::nullopt},
      {"10 inf", false, std::nullopt, std::nullopt},
      {"-inf 10", false, std::nullopt, std::nullopt},
      {"1e400 1e401", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto limits = lineview::ParseToleranceLimits(c.text);
    ASSERT_EQ(limits.has_value(), c.valid);
    if (!limits) continue;
    EXPECT_EQ(limits->lower, c.lower);
    EXPECT_EQ(limits->upper, c.upper);
  }
}

TEST(LineConfigRules, EachWrongKeyIsNamedAndKeepsItsDefault) {
  using Keys = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Keys keys;
    std::vector<std::string> problems;  // each begins so
    std::function<void(const LineConfig&)> check;
  };
  const LineConfig defaults;
  const std::vector<Case> cases{
      {"nothing: the defaults",
       {},
       {},
       [](const LineConfig& c) {
         EXPECT_EQ(c.listen, "127.0.0.1:8470");
         EXPECT_EQ(c.shift_starts, std::vector<int>{0});
         EXPECT_EQ(c.silent_after_ms, 15 * kMinute);
         EXPECT_TRUE(c.time_zone.empty());
         EXPECT_TRUE(c.limits.empty());
         EXPECT_FALSE(c.baseline);
       }},
      {"every key right",
       {{"line-listen", "0.0.0.0:9000"},
        {"line-tls-certificate", "/etc/hbcal/line.crt"},
        {"line-tls-key", "/etc/hbcal/line.key"},
        {"line-allow", "10.20.0.0/16  192.168.7.0/24"},
        {"line-time-zone", "Europe/Prague"},
        {"line-shifts", "06:00 14:00 22:00"},
        {"line-silent-after", "5"},
        {"line-limits-handbrake_rest", "10 40"},
        {"line-limits-sequential_up", "- 200"},
        {"line-baseline", "2026-11-02 2026-11-09T12:00Z"}},
       {},
       [](const LineConfig& c) {
         EXPECT_EQ(c.listen, "0.0.0.0:9000");
         EXPECT_EQ(c.tls_certificate, "/etc/hbcal/line.crt");
         EXPECT_EQ(c.tls_key, "/etc/hbcal/line.key");
         EXPECT_EQ(c.allow, (std::vector<std::string>{"10.20.0.0/16", "192.168.7.0/24"}));
         EXPECT_EQ(c.time_zone, "Europe/Prague");
         EXPECT_EQ(c.shift_starts, (std::vector<int>{360, 840, 1320}));
         EXPECT_EQ(c.silent_after_ms, 5 * kMinute);
         ASSERT_EQ(c.limits.size(), 2u);
         EXPECT_EQ(c.limits.at("handbrake_rest").lower, 10);
         EXPECT_EQ(c.limits.at("handbrake_rest").upper, 40);
         EXPECT_FALSE(c.limits.at("sequential_up").lower);
         ASSERT_TRUE(c.baseline && c.baseline->since && c.baseline->until);
         EXPECT_EQ(c.baseline->since->ms, At("2026-11-02"));
         EXPECT_TRUE(c.baseline->since->wall_clock);  // each bench's own day
         EXPECT_EQ(c.baseline->until->ms, At("2026-11-09T12:00"));
         EXPECT_FALSE(c.baseline->until->wall_clock);
       }},
      {"wrong values",
       {{"line-shifts", "25:00"},
        {"line-silent-after", "0"},
        {"line-limits-handbrake_end", "9 3"},
        {"line-limits-nothing", "1 2"},
        {"line-baseline", "2026-11-09 2026-11-02"},
        {"line-colour", "red"}},
       {"line-baseline ", "line-colour is not a key the line view knows; ignored",
        "line-limits-handbrake_end is not a lower and an upper limit",
        "line-limits-nothing is not the limits of a "
        "calibration value; ignored",
        "line-shifts is not a list of shift starts", "line-silent-after is not a number"},
       [&defaults](const LineConfig& c) {
         EXPECT_EQ(c.shift_starts, defaults.shift_starts);
         EXPECT_EQ(c.silent_after_ms, defaults.silent_after_ms);
         EXPECT_TRUE(c.limits.empty());
         EXPECT_FALSE(c.baseline);
       }},
      {"more wrong values",
       {{"line-silent-after", "10081"}, {"line-baseline", "2026-11-02"}},
       {"line-baseline is not two times", "line-silent-after is not a number of minutes (1 to 10080)"},
       [&defaults](const LineConfig& c) { EXPECT_EQ(c.silent_after_ms, defaults.silent_after_ms); }},
      // A zone the calendar could not read would cut the days and shifts in UTC without a word.
      {"a time zone this machine does not have",
       {{"line-time-zone", "Europe/Atlantis"}},
       {"line-time-zone is not a time zone of this machine"},
       [](const LineConfig& c) { EXPECT_TRUE(c.time_zone.empty()); }},
      {"an empty value is the default",
       {{"line-shifts", ""}, {"line-silent-after", ""}},
       {},
       [&defaults](const LineConfig& c) { EXPECT_EQ(c.shift_starts, defaults.shift_starts); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> problems;
    const LineConfig config = lineview::ReadLineConfig(c.keys, &problems);
    ASSERT_EQ(problems.size(), c.problems.size()) << (problems.empty() ? "" : problems.front());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_TRUE(problems[i].starts_with(c.problems[i])) << problems[i];
    }
    c.check(config);
  }
  // A path, a rule or a folder of zones is no zone either: the calendar would read each as UTC.
  for (const char* zone : {"../../etc/passwd", "/usr/share/zoneinfo/UTC", "CET-1CEST", "Europe"}) {
    std::vector<std::string> problems;
    const LineConfig config = lineview::ReadLineConfig({{"line-time-zone", zone}}, &problems);
    ASSERT_EQ(problems.size(), 1u) << zone;
    EXPECT_TRUE(problems[0].starts_with("line-time-zone is not a time zone of this machine")) << problems[0];
    EXPECT_TRUE(config.time_zone.empty()) << zone;
  }
}

// The shift and the day on a clock in Prague (and New York), where the clocks go forward on
// 2026-03-29 at 02:00 (CET, UTC+1, to CEST, UTC+2) and back on 2026-10-25 at 03:00.
TEST(LineCalendar, TheShiftIsTheLastStartAtOrBeforeNowUntilTheNext) {
  const std::vector<int> three{360, 840, 1320};
  const struct {
    std::vector<int> starts;
    const char *now, *start, *end, *name;
  } cases[] = {
      {three, "2026-12-15T12:30", "2026-12-15T05:00", "2026-12-15T13:00", "06:00\u201314:00"},
      {three, "2026-12-15T13:00", "2026-12-15T13:00", "2026-12-15T21:00", "14:00\u201322:00"},  // at its start
      {three, "2026-12-15T22:00", "2026-12-15T21:00", "2026-12-16T05:00", "22:00\u201306:00"},
      {three, "2026-12-16T01:00", "2026-12-15T21:00", "2026-12-16T05:00", "22:00\u201306:00"},  // after midnight
      {three, "2026-12-15T04:59", "2026-12-14T21:00", "2026-12-15T05:00", "22:00\u201306:00"},
      // The night the clocks go forward: 22:00 CET to 06:00 CEST, seven hours.
      {three, "2026-03-29T01:30", "2026-03-28T21:00", "2026-03-29T04:00", "22:00\u201306:00"},
      // The night they go back, at 02:30 CET (the second 02:30): 22:00 CEST to 06:00 CET, nine hours.
      {three, "2026-10-25T01:30", "2026-10-24T20:00", "2026-10-25T05:00", "22:00\u201306:00"},
      {{0}, "2026-03-29T12:00", "2026-03-28T23:00", "2026-03-29T22:00", "the day from 00:00"},
      {{360}, "2026-12-15T04:00", "2026-12-14T05:00", "2026-12-15T05:00", "the day from 06:00"},
      // A start in the hour the clocks skip is read with the offset before the change.
      {{150, 870}, "2026-03-29T06:00", "2026-03-29T01:30", "2026-03-29T12:30", "02:30\u201314:30"},
      // A start in the hour the clocks repeat is read at its second showing (02:30 CET): on the
      // first showing of 02:45 (CEST) the shift before it still runs; on the second, its own.
      {{150, 870}, "2026-10-25T00:45", "2026-10-24T12:30", "2026-10-25T01:30", "14:30\u201302:30"},
      {{150, 870}, "2026-10-25T01:45", "2026-10-25T01:30", "2026-10-25T13:30", "02:30\u201314:30"},
  };
  records::DayCutter cutter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    const lineview::Shift shift = lineview::CurrentShift(line_fixture::ClockAt(At(c.now), cutter), c.starts);
    EXPECT_EQ(shift.start_ms, At(c.start)) << records::UtcTimeText(shift.start_ms);
    EXPECT_EQ(shift.end_ms, At(c.end)) << records::UtcTimeText(shift.end_ms);
    EXPECT_EQ(shift.name, c.name);
  }
}

TEST(LineCalendar, TheDayRunsFromMidnightToMidnightOfTheLinesZone) {
  const struct {
    const char *zone, *now, *start, *end;
  } cases[] = {
      {"Europe/Prague", "2026-12-15T12:30", "2026-12-14T23:00", "2026-12-15T23:00"},
      {"Europe/Prague", "2026-12-14T23:30", "2026-12-14T23:00", "2026-12-15T23:00"},     // 00:30 there
      {"Europe/Prague", "2026-03-29T12:00", "2026-03-28T23:00", "2026-03-29T22:00"},     // 23 hours
      {"Europe/Prague", "2026-10-25T12:00", "2026-10-24T22:00", "2026-10-25T23:00"},     // 25 hours
      {"America/New_York", "2026-12-15T03:00", "2026-12-14T05:00", "2026-12-15T05:00"},  // 22:00 on the 14th
      {"UTC", "2026-12-15T00:00", "2026-12-15T00:00", "2026-12-16T00:00"},
  };
  records::DayCutter cutter;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now);
    const auto [start, end] = lineview::Today(line_fixture::ClockAt(At(c.now), cutter, c.zone));
    EXPECT_EQ(start, At(c.start)) << records::UtcTimeText(start);
    EXPECT_EQ(end, At(c.end)) << records::UtcTimeText(end);
  }
}

TEST(LineFigures, EveryViewOfTheHandMadeLineFromABenchFile) {
  TempDir dir;
  const std::string path = dir.Path() + "/line.sqlite";
  ASSERT_TRUE(line_fixture::WriteLine(path, line_fixture::Line()));
  std::string error;
  auto source = records::OpenLocalRecord(path, &error);
  ASSERT_TRUE(source) << error;
  line_fixture::ExpectLineFigures(*source);
}

}  // namespace
