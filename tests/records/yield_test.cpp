// Yield and history of the hand-made line (line_fixture.h), figures worked out by hand:
//
// run  station/zone  operator  serial  local day   result      the unit's ...
// r1   A Prague      ann       S1      12-14       pass        first run: passed first time
// r2   A Prague      ann       S2      12-15 (a)   fail        first run
// r3   A Prague      bob       S2      12-15       pass        retest: S2 passed after all
// r4   B New York    cid       S3      12-14 (b)   incomplete  first run
// r5   B New York    cid       S3      12-15       pass        retest: S3 passed after all
// r6   B New York    cid       S4 (c)  12-15       fail        first run
// r7   A Prague      bob       -       12-15       pass        a unit of its own, passed first time
// r8   A Prague      bob       S5      12-15       untested    not counted
// r9   B New York    ann       S4      12-15       fail        retest: S4 never passed
// (a) 23:30 UTC is 00:30 the next day in Prague; (b) 03:00 UTC is 22:00 the day before in New
// York; (c) written during the run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "records/commands.h"
#include "records/run_summary.h"
#include "tests/records/line_fixture.h"
#include "tests/support/scratch_files.h"

namespace {

using records::YieldGroup;
using records::YieldRow;

struct Expected {
  YieldGroup by;
  std::vector<YieldRow> rows;  // group, runs, passed runs, units, passed units, first-pass units, retests
};

const Expected kExpected[] = {
    {YieldGroup::kDay,
     {{"2026-12-14", 2, 1, 2, 2, 1, 0}, {"2026-12-15", 6, 3, 3, 2, 1, 3}, {"total", 8, 4, 5, 4, 2, 3}}},
    {YieldGroup::kStation, {{"A", 4, 3, 3, 3, 2, 1}, {"B", 4, 1, 2, 1, 0, 2}, {"total", 8, 4, 5, 4, 2, 3}}},
    {YieldGroup::kOperator,
     {{"ann", 3, 1, 2, 2, 1, 1}, {"bob", 2, 2, 1, 1, 1, 1}, {"cid", 3, 1, 2, 1, 0, 1}, {"total", 8, 4, 5, 4, 2, 3}}},
};

void ExpectRows(const std::vector<YieldRow>& got, const std::vector<YieldRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].group);
    EXPECT_EQ(got[i].group, want[i].group);
    EXPECT_EQ(got[i].runs, want[i].runs);
    EXPECT_EQ(got[i].passed_runs, want[i].passed_runs);
    EXPECT_EQ(got[i].units, want[i].units);
    EXPECT_EQ(got[i].passed_units, want[i].passed_units);
    EXPECT_EQ(got[i].first_pass_units, want[i].first_pass_units);
    EXPECT_EQ(got[i].retests, want[i].retests);
  }
}

class LineRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/records.sqlite";
    ASSERT_FALSE(WriteRuns(path_, kLine).empty());
    std::string error;
    source_ = records::OpenLocalRecord(path_, &error);
    ASSERT_TRUE(source_) << error;
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<records::RecordSource> source_;
};

TEST_F(LineRecord, YieldByDayStationAndOperatorAsWorkedOutByHand) {
  std::vector<records::RunSummary> runs;
  std::string error;
  ASSERT_TRUE(records::CollectRuns(*source_, &runs, &error)) << error;
  ASSERT_EQ(runs.size(), kLine.size());
  for (const auto& expected : kExpected) ExpectRows(records::ComputeYield(runs, expected.by), expected.rows);
}

// Yield reads the bench file's run facts, not its events (a million events are a gigabyte), and
// gets the same runs from either.
TEST_F(LineRecord, RunFactsGiveTheSameRunsAsTheEvents) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto rows = [db](const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(text ? text : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return out;
  };
  using records::Facts;
  const auto from_facts = rows(records::LocalFactsQuery(Facts::kForYield, true));
  const auto from_events = rows(records::LocalFactsQuery(Facts::kForYield, false));
  EXPECT_EQ(from_facts.size(), 24u);  // 9 starts, 1 serial written, 14 test results
  // The facts leave out the firmware version (column 7), which yield does not use.
  auto without_firmware = from_events;
  for (auto& row : without_firmware) row[7] = "NULL";
  EXPECT_EQ(from_facts, without_firmware);
  const auto plan = rows("EXPLAIN QUERY PLAN " + records::LocalFactsQuery(Facts::kForYield, true));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0][3], "SCAN run_facts");  // in key order: no sort, no events
  sqlite3_close(db);
}

TEST_F(LineRecord, RunsCarryTheirResultSerialAndTimes) {
  std::vector<records::RunSummary> runs;
  std::string error;
  ASSERT_TRUE(records::CollectRuns(*source_, &runs, &error)) << error;
  const char* results[] = {"pass", "fail", "incomplete", "pass", "pass", "fail", "pass", "untested", "fail"};
  const char* order[] = {"r1", "r2", "r4", "r3", "r5", "r6", "r7", "r8", "r9"};  // by start
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(runs[i].run_id, order[i]);
    EXPECT_EQ(records::RunResultName(runs[i].result), results[i]);
    EXPECT_EQ(runs[i].ended_by, "unplugged");
    EXPECT_EQ(runs[i].firmware_version, "258");
  }
  EXPECT_EQ(runs[5].serial, "S4");  // written during r6
  EXPECT_EQ(runs[6].serial, std::nullopt);
  EXPECT_EQ(runs[0].started_ms, PlanTime("2026-12-14T22:30"));
  EXPECT_EQ(runs[0].ended_ms, PlanTime("2026-12-14T22:33"));  // start, two tests, end a minute apart
  EXPECT_EQ(runs[0].events, 4);
}

TEST_F(LineRecord, HistoryShowsEveryRunOfOneUnitAtEveryStationInOrder) {
  std::ostringstream out, err;
  ASSERT_EQ(records::History(*source_, "S4", {out, err, true}), records::kExitOk) << err.str();
  const auto events = nlohmann::json::parse(out.str());
  // r6 at B (start, serial written, one test, end), then r9 at B (start, two tests, end).
  ASSERT_EQ(events.size(), 8u);
  std::vector<std::string> runs;
  for (const auto& e : events) runs.push_back(e["run_id"]);
  EXPECT_EQ(runs, (std::vector<std::string>{"r6", "r6", "r6", "r6", "r9", "r9", "r9", "r9"}));
  EXPECT_EQ(events[1]["type"], "serial_number_written");
  EXPECT_EQ(events[7]["type"], "run_ended");
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i - 1]["time_ms"], events[i]["time_ms"]);

  std::ostringstream none;
  EXPECT_EQ(records::History(*source_, "S9", {none, err, true}), records::kExitOk);
  EXPECT_EQ(nlohmann::json::parse(none.str()).size(), 0u);
}

TEST_F(LineRecord, ListFiltersBySerialStationResultAndTime) {
  struct Case {
    records::ListFilter filter;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {{}, {"r1", "r2", "r4", "r3", "r5", "r6", "r7", "r8", "r9"}},
      {{.serial = "S2"}, {"r2", "r3"}},
      {{.station = "B"}, {"r4", "r5", "r6", "r9"}},
      {{.result = records::RunResult::kFail}, {"r2", "r6", "r9"}},
      {{.since = PlanTime("2026-12-15T08:00"), .until = PlanTime("2026-12-15T16:00")}, {"r3", "r5", "r6"}},
      {{.serial = "S3", .result = records::RunResult::kPass}, {"r5"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ASSERT_EQ(records::ListRuns(*source_, c.filter, {out, err, true}), records::kExitOk);
    std::vector<std::string> got;
    for (const auto& run : nlohmann::json::parse(out.str())) got.push_back(run["run_id"]);
    EXPECT_EQ(got, c.runs);
  }
}

}  // namespace
