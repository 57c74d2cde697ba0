// The reader's rules as tables: a run's result, times in and out, days in a zone, CSV fields and
// the uploader's back-off.
#include <gtest/gtest.h>

#include "record/uploader.h"
#include "records/run_rules.h"
#include "records/run_summary.h"

namespace {

using records::RunResult;

TEST(RunRules, TheLastTestResultDecidesTheRun) {
  struct Case {
    const char* test;
    const char* outcome;
    RunResult result;
  };
  const Case cases[] = {
      {"handbrake", "pass", RunResult::kPass},              // shown OK
      {"handbrake", "incomplete", RunResult::kIncomplete},  // "Incomplete!"
      {"handbrake", "fail", RunResult::kFail},
      {"sequential", "pass", RunResult::kIncomplete},  // the run stopped before the handbrake test
      {"sequential", "fail", RunResult::kFail},
      {"sequential", "incomplete", RunResult::kIncomplete},
      {"handbrake", "", RunResult::kFail},  // a damaged row never counts as a pass
      {"", "pass", RunResult::kIncomplete},
      {"handbrake", "PASS", RunResult::kFail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::ResultOfTest(c.test, c.outcome), c.result) << c.test << " " << c.outcome;
  }
  for (RunResult r : {RunResult::kPass, RunResult::kFail, RunResult::kIncomplete, RunResult::kUntested}) {
    EXPECT_EQ(records::ParseRunResult(records::RunResultName(r)), r);
  }
  EXPECT_EQ(records::ParseRunResult("passed"), std::nullopt);
}

TEST(RunRules, RunsWhoseRowsInterleaveAreEachSummedUpWhole) {
  using records::FactRow;
  const FactRow rows[] = {
      {"A", "bench1", "anna", "UTC", "run_started", 100, "S1", "1.2", {}, {}, {}},
      {"B", "bench1", "bela", "UTC", "run_started", 110, "S2", "1.2", {}, {}, {}},
      {"A", "bench1", "anna", "UTC", "test_result", 120, {}, {}, "handbrake", "pass", {}},
      {"B", "bench1", "bela", "UTC", "test_result", 130, {}, {}, "handbrake", "fail", {}},
      {"A", "bench1", "anna", "UTC", "run_ended", 140, {}, {}, {}, {}, "unplugged"},
      {"C", "bench2", "cili", "UTC", "run_started", 90, {}, "1.3", {}, {}, {}},
      {"B", "bench1", "bela", "UTC", "test_result", 150, {}, {}, "handbrake", "pass", {}},
      {"C", "bench2", "cili", "UTC", "serial_number_written", 155, "S3", {}, {}, {}, {}},
      {"B", "bench1", "bela", "UTC", "run_ended", 160, {}, {}, {}, {}, "window_closed"},
  };
  std::vector<records::RunSummary> runs;
  records::RunCollector collector;
  const auto keep = [&runs](records::RunSummary&& run) { runs.push_back(std::move(run)); };
  for (const auto& row : rows) collector.Add(row, keep);
  collector.Finish(keep);
  ASSERT_EQ(runs.size(), 3u);
  struct Expected {
    const char* run_id;
    const char* operator_name;
    const char* serial;
    RunResult result;
    std::int64_t started_ms, ended_ms;
    int events;
    const char* ended_by;
  };
  const Expected expected[] = {{"A", "anna", "S1", RunResult::kPass, 100, 140, 3, "unplugged"},
                               {"B", "bela", "S2", RunResult::kPass, 110, 160, 4, "window_closed"},
                               {"C", "cili", "S3", RunResult::kUntested, 90, 155, 2, ""}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(runs[i].run_id, e.run_id);
    EXPECT_EQ(runs[i].operator_name, e.operator_name) << e.run_id;
    EXPECT_EQ(runs[i].serial, std::optional<std::string>(e.serial)) << e.run_id;
    EXPECT_EQ(runs[i].result, e.result) << e.run_id;
    EXPECT_EQ(runs[i].started_ms, e.started_ms) << e.run_id;
    EXPECT_EQ(runs[i].ended_ms, e.ended_ms) << e.run_id;
    EXPECT_EQ(runs[i].events, e.events) << e.run_id;
    EXPECT_EQ(runs[i].ended_by, e.ended_by) << e.run_id;
  }
}

TEST(RunRules, UtcTimesReadAndWritten) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2026-12-15", 1797292800000},
      {"2026-12-15T14:30", 1797292800000 + (14 * 60 + 30) * 60000LL},
      {"2026-12-15T14:30:05", 1797292800000 + (14 * 60 + 30) * 60000LL + 5000},
      {"2026-12-15T14:30:05.250Z", 1797292800000 + (14 * 60 + 30) * 60000LL + 5250},
      {"2024-02-29", 1709164800000},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-15T24:00", std::nullopt},
      {"2026-12-15 14:30", std::nullopt},
      {"2026-12-15T14:30:05.2", std::nullopt},
      {"15.12.2026", std::nullopt},
      {"", std::nullopt},
      {"2026-12-15x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(records::ParseUtcTime(c.text), c.ms) << c.text;
  EXPECT_EQ(records::UtcTimeText(1797292800000 + 5250), "2026-12-15T00:00:05.250Z");
  EXPECT_EQ(records::UtcTimeText(-1), "1969-12-31T23:59:59.999Z");
}

TEST(RunRules, DaysAreCutInTheStationsZone) {
  struct Case {
    const char* utc;
    const char* zone;
    const char* day;
  };
  const Case cases[] = {
      {"2026-12-14T22:59:59.999", "Europe/Prague", "2026-12-14"},  // UTC+1 in winter
      {"2026-12-14T23:00", "Europe/Prague", "2026-12-15"},
      {"2026-07-14T22:00", "Europe/Prague", "2026-07-15"},  // UTC+2 in summer
      {"2026-07-14T21:59", "Europe/Prague", "2026-07-14"},
      {"2026-12-15T04:59", "America/New_York", "2026-12-14"},
      {"2026-12-15T05:00", "America/New_York", "2026-12-15"},
      {"2026-12-14T13:45", "Pacific/Chatham", "2026-12-15"},  // UTC+13:45 in its summer
      {"2026-12-14T23:59", "UTC", "2026-12-14"},
      {"2026-12-14T23:59", "No/Such_Zone", "2026-12-14"},  // unknown: UTC
      {"2026-12-14T23:59", "", "2026-12-14"},
      {"2026-12-14T23:59", "../../etc/passwd", "2026-12-14"},
      {"2026-12-14T23:59", "EST5EDT,M3.2.0,M11.1.0", "2026-12-14"},  // a rule, not a zone name: UTC
  };
  records::DayCutter days;
  for (int round = 0; round < 2; ++round) {  // the cached zone must not leak into the next case
    for (const auto& c : cases) {
      EXPECT_EQ(days.LocalDate(*records::ParseUtcTime(c.utc), c.zone), c.day) << c.utc << " " << c.zone;
    }
  }
}

TEST(RunRules, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const char* text;
    const char* field;
  };
  const Case cases[] = {
      {"", ""},
      {"S1234", "S1234"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"in side", "in side"},
      {"\xc5\xbe\x65lva", "\xc5\xbe\x65lva"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::CsvField(c.text), c.field) << c.text;
}

TEST(RunRules, UploadBacksOffFromOneSecondDoublingToFiveMinutes) {
  using std::chrono::milliseconds;
  const milliseconds first{1000}, max{300000};
  struct Case {
    int failures;
    long long ms;
  };
  const Case cases[] = {{0, 0},        {1, 1000},      {2, 2000},      {3, 4000},   {8, 128000},
                        {9, 256000},   {10, 300000},   {11, 300000},   {1000, 300000}};
  for (const auto& c : cases) {
    EXPECT_EQ(record::UploadBackoff(c.failures, first, max).count(), c.ms) << c.failures;
  }
}

}  // namespace
