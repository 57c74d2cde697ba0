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

#include "record/store.h"
#include "records/commands.h"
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
    EXPECT_EQ(got[i].total, i + 1 == want.size());
  }
}

records::TimeArg Moment(const char* text) { return *records::ParseTimeArg(text); }

class LineRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/records.sqlite";
    ASSERT_FALSE(WriteRuns(path_, kLine).empty());
    std::string error;
    source_ = records::OpenLocalRecord(path_, &error);
    ASSERT_TRUE(source_) << error;
  }
  std::vector<YieldRow> YieldRows(YieldGroup by, const records::RunFilter& filter = {}) {
    std::vector<YieldRow> rows;
    std::string error;
    EXPECT_TRUE(source_->Yield(by, filter, &rows, &error)) << error;
    return rows;
  }
  nlohmann::json ListJson(const records::RunFilter& filter = {}) {
    std::ostringstream out, err;
    EXPECT_EQ(records::ListRuns(*source_, filter, {out, err, true}), records::kExitOk) << err.str();
    return nlohmann::json::parse(out.str());
  }
  std::vector<std::string> Listed(const records::RunFilter& filter) {
    std::vector<std::string> ids;
    for (const auto& run : ListJson(filter)) ids.push_back(run["run_id"]);
    return ids;
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<records::RecordSource> source_;
};

TEST_F(LineRecord, YieldByDayStationAndOperatorAsWorkedOutByHand) {
  for (const auto& expected : kExpected) ExpectRows(YieldRows(expected.by), expected.rows);
}

// The window and the station choose the runs counted; a unit's first run and whether it passed
// stay the whole record's, so a window of whole days gives those days' rows of the whole record.
TEST_F(LineRecord, YieldOverAWindowOrAStationCountsThoseRunsOfTheWholeRecordsUnits) {
  struct Case {
    records::RunFilter filter;
    YieldGroup by;
    std::vector<YieldRow> rows;
  };
  const Case cases[] = {
      {{.window = {.since = Moment("2026-12-15"), .until = Moment("2026-12-16")}},
       YieldGroup::kDay,
       {{"2026-12-15", 6, 3, 3, 2, 1, 3}, {"total", 6, 3, 3, 2, 1, 3}}},
      {{.window = {.until = Moment("2026-12-15")}},
       YieldGroup::kDay,
       {{"2026-12-14", 2, 1, 2, 2, 1, 0}, {"total", 2, 1, 2, 2, 1, 0}}},
      {{.station = "B"},
       YieldGroup::kOperator,
       {{"ann", 1, 0, 0, 0, 0, 1}, {"cid", 3, 1, 2, 1, 0, 1}, {"total", 4, 1, 2, 1, 0, 2}}},
      // r5 (S3's retest, 14:00Z) alone: S3 was first tested in r4, before the window.
      {{.window = {.since = Moment("2026-12-15T13:00Z"), .until = Moment("2026-12-15T14:30Z")}},
       YieldGroup::kStation,
       {{"B", 1, 1, 0, 0, 0, 1}, {"total", 1, 1, 0, 0, 0, 1}}},
  };
  for (const auto& c : cases) ExpectRows(YieldRows(c.by, c.filter), c.rows);
}

// Untested runs only, or no runs at all: no yield is a number; the table says so and JSON has null.
TEST_F(LineRecord, YieldOfNoTestedRunHasNothingToCompute) {
  const records::RunFilter only_r8{
      .window = {.since = Moment("2026-12-15T17:00Z"), .until = Moment("2026-12-15T17:01Z")}};
  ASSERT_EQ(Listed(only_r8), std::vector<std::string>{"r8"});  // untested
  std::ostringstream json_out, text_out, err;
  ASSERT_EQ(records::Yield(*source_, YieldGroup::kDay, {json_out, err, true}, only_r8), records::kExitOk);
  const auto rows = nlohmann::json::parse(json_out.str());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["runs"], 0);
  for (const char* ratio : {"report_yield", "unit_yield", "first_pass_yield"}) EXPECT_TRUE(rows[0][ratio].is_null());
  ASSERT_EQ(records::Yield(*source_, YieldGroup::kDay, {text_out, err, false}, only_r8), records::kExitOk);
  EXPECT_NE(text_out.str().find("total  0     0       -             0      -           -"), std::string::npos)
      << text_out.str();
  EXPECT_NE(text_out.str().find("no tested runs"), std::string::npos);
  EXPECT_EQ(text_out.str().find('%'), std::string::npos);
}

TEST_F(LineRecord, RunsCarryTheirResultSerialFirmwareAndTimes) {
  const auto runs = ListJson();
  const char* results[] = {"pass", "fail", "incomplete", "pass", "pass", "fail", "pass", "untested", "fail"};
  const char* order[] = {"r1", "r2", "r4", "r3", "r5", "r6", "r7", "r8", "r9"};  // by start
  ASSERT_EQ(runs.size(), std::size(order));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(runs[i]["run_id"], order[i]);
    EXPECT_EQ(runs[i]["result"], results[i]);
    EXPECT_EQ(runs[i]["ended_by"], "unplugged");
    EXPECT_EQ(runs[i]["firmware"], "1.02");  // as the window shows 0x0102
    EXPECT_EQ(runs[i]["firmware_version"], 0x0102);
  }
  EXPECT_EQ(runs[5]["serial"], "S4");  // written during r6
  EXPECT_TRUE(runs[5]["serial_read"].is_null());
  EXPECT_EQ(runs[8]["serial_read"], "S4");
  EXPECT_TRUE(runs[6]["serial"].is_null());
  EXPECT_EQ(runs[0]["started_ms"], PlanTime("2026-12-14T22:30"));
  EXPECT_EQ(runs[0]["ended_ms"], PlanTime("2026-12-14T22:33"));  // start, two tests, end a minute apart
  EXPECT_EQ(runs[0]["events"], 4);
}

// A run's result is its last test's, as the store works it out.
TEST(RunResults, TheLastTestResultDecidesTheRun) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> tests;  // test, outcome as the test_result holds them
    const char* result;
  };
  const Case cases[] = {
      {{{"handbrake", "pass"}}, "pass"},              // shown OK
      {{{"handbrake", "incomplete"}}, "incomplete"},  // "Incomplete!"
      {{{"handbrake", "fail"}}, "fail"},
      {{{"sequential", "pass"}}, "incomplete"},  // the run stopped before the handbrake test
      {{{"sequential", "fail"}}, "fail"},
      {{{"sequential", "incomplete"}}, "incomplete"},
      {{{"handbrake", "fail"}, {"handbrake", "pass"}}, "pass"},  // the last decides
      {{{"handbrake", "pass"}, {"sequential", "fail"}}, "fail"},
      {{{"handbrake", ""}}, "fail"},  // a damaged row never counts as a pass
      {{{"", "pass"}}, "incomplete"},
      {{{"handbrake", "PASS"}}, "fail"},
      {{}, "untested"},
  };
  TempDir dir;
  const std::string path = dir.Path() + "/records.sqlite";
  record::StoreResult opened;
  auto store = record::Store::Open(path, opened);
  ASSERT_TRUE(store) << opened.detail;
  int n = 0;
  for (const auto& c : cases) {
    RunPlan plan{"c" + std::to_string(n), "A", "ann", "UTC", "S1", "2026-12-15T10:00", {}, {}};
    auto events = RunEvents(plan);
    events.pop_back();  // run_ended, written after the tests
    std::int64_t t = events.back().time_ms;
    for (const auto& [test, outcome] : c.tests) {
      record::Event e = events.front();
      e.event_id = record::NewUuidV7(t += 1000);
      e.time_ms = t;
      e.type = record::kTestResult;
      e.data = {{"test", test}, {"outcome", outcome}, {"shown", nullptr}};
      events.push_back(e);
    }
    ASSERT_TRUE(store->Append(events).Ok());
    ++n;
  }
  std::string error;
  auto source = records::OpenLocalRecord(path, &error);
  ASSERT_TRUE(source) << error;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    records::RunFilter filter;
    filter.station = "A";
    std::string result;
    ASSERT_TRUE(source->ForEachRun(
        filter, false,
        [&](const records::RunRow& run, const records::RunWidths&) {
          if (run.run_id == "c" + std::to_string(i)) result = run.result;
          return true;
        },
        &error));
    EXPECT_EQ(result, cases[i].result) << "case " << i;
  }
}

// Runs whose events were written one among the other are each read whole.
TEST(RunResults, RunsWhoseEventsInterleaveAreEachReadWhole) {
  TempDir dir;
  const std::string path = dir.Path() + "/records.sqlite";
  const RunPlan a{"A", "bench1", "anna", "UTC", "S1", "2026-12-15T10:00", {{"handbrake", "pass"}}, {}};
  const RunPlan b{
      "B", "bench1", "bela", "UTC", "S2", "2026-12-15T10:00:30", {{"handbrake", "fail"}, {"handbrake", "pass"}}, {}};
  auto ea = RunEvents(a), eb = RunEvents(b);
  std::vector<record::Event> mixed;
  for (std::size_t i = 0; i < std::max(ea.size(), eb.size()); ++i) {
    if (i < ea.size()) mixed.push_back(ea[i]);
    if (i < eb.size()) mixed.push_back(eb[i]);
  }
  record::StoreResult opened;
  auto store = record::Store::Open(path, opened);
  ASSERT_TRUE(store && store->Append(mixed).Ok());
  std::string error;
  auto source = records::OpenLocalRecord(path, &error);
  ASSERT_TRUE(source) << error;
  std::ostringstream out, err;
  ASSERT_EQ(records::ListRuns(*source, {}, {out, err, true}), records::kExitOk) << err.str();
  const auto runs = nlohmann::json::parse(out.str());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["run_id"], "A");
  EXPECT_EQ(runs[0]["result"], "pass");
  EXPECT_EQ(runs[0]["events"], 3);
  EXPECT_EQ(runs[0]["operator"], "anna");
  EXPECT_EQ(runs[1]["run_id"], "B");
  EXPECT_EQ(runs[1]["result"], "pass");
  EXPECT_EQ(runs[1]["events"], 4);
  EXPECT_EQ(runs[1]["started_ms"], PlanTime("2026-12-15T10:00:30"));
  EXPECT_EQ(runs[1]["ended_ms"], PlanTime("2026-12-15T10:03:30"));
}

std::vector<std::string> HistoryRuns(records::RecordSource& source, const std::string& serial,
                                     const records::Window& window = {}) {
  std::ostringstream out, err;
  EXPECT_EQ(records::History(source, serial, {out, err, true}, window), records::kExitOk) << err.str();
  std::vector<std::string> runs;
  for (const auto& e : nlohmann::json::parse(out.str())) {
    if (runs.empty() || runs.back() != e["run_id"]) runs.push_back(e["run_id"]);
  }
  return runs;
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

  // A serial in any case finds the unit; one nobody read or wrote is said to be none.
  EXPECT_EQ(HistoryRuns(*source_, "s4"), (std::vector<std::string>{"r6", "r9"}));
  EXPECT_EQ(HistoryRuns(*source_, "S4", {.since = Moment("2026-12-15T16:00Z")}), std::vector<std::string>{"r9"});
  std::ostringstream none, text;
  EXPECT_EQ(records::History(*source_, "S9", {none, err, true}), records::kExitOk);
  EXPECT_EQ(nlohmann::json::parse(none.str()).size(), 0u);
  EXPECT_EQ(records::History(*source_, "S9", {text, err, false}), records::kExitOk);
  EXPECT_EQ(text.str(), "no run read or wrote serial S9\n");
}

// The table for people: each event's data as the bench wrote it, a run's firmware also as the
// window shows it.
TEST_F(LineRecord, HistoryTableShowsTheDataAsWrittenAndTheFirmwareAsTheWindowDoes) {
  std::ostringstream out, err;
  ASSERT_EQ(records::History(*source_, "S1", {out, err, false}), records::kExitOk) << err.str();
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << out.str();  // header, start, two tests, end
  EXPECT_TRUE(lines[0].starts_with("TIME (UTC)")) << lines[0];
  const std::size_t data = lines[0].find("DATA");
  EXPECT_EQ(lines[1].substr(data, 15), "firmware 1.02; ") << lines[1];
  EXPECT_NE(lines[1].find("\"firmware_version\":258,"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[4].substr(data), R"({"reason":"unplugged"})");
}

// A unit given a new serial number in a run belongs to the history of both numbers.
TEST_F(LineRecord, ARunThatWritesANewSerialIsInTheHistoryOfBoth) {
  // S3 passed at B in r5; at A it is given the number S6, then tested again under it.
  const std::vector<RunPlan> renumbered = {
      {"r10", "A", "bob", "Europe/Prague", "S3", "2026-12-16T09:00", {{"handbrake", "pass"}}, "S6"},
      {"r11", "A", "bob", "Europe/Prague", "S6", "2026-12-16T10:00", {{"handbrake", "pass"}}, {}},
  };
  ASSERT_FALSE(WriteRuns(path_, renumbered).empty());
  struct Case {
    const char* serial;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"S3", {"r4", "r5", "r10"}}, {"S6", {"r10", "r11"}}, {"S4", {"r6", "r9"}},  // r6 read none and wrote S4
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryRuns(*source_, c.serial), c.runs) << c.serial;

  const auto listed = ListJson({.serial = "s3"});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]["serial"], "S6");
  EXPECT_EQ(listed[2]["serial_read"], "S3");
}

// Events written straight into a record file, as two benches' chains hold them: only what
// history reads of them (hashes are not checked here).
void WriteRaw(const std::string& path,
              const std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>& rows) {
  record::StoreResult opened;
  ASSERT_TRUE(record::Store::Open(path, opened)) << opened.detail;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO events (event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
                               " tool_build, operator, type, data, prev_hash, hash, body, chain) VALUES (?1 || '/' ||"
                               " ?3, ?2, ?1, ?3, ?4, 'UTC', '1.12', 't', 'o', 'run_started', '{\"serial\":\"S7\"}',"
                               " '', '', '{}', ?1)",
                               -1, &insert, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  for (const auto& [chain, run, seq, time_ms] : rows) {
    sqlite3_bind_text(insert, 1, chain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, run.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, seq);
    sqlite3_bind_int64(insert, 4, time_ms);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Runs at different benches are merged by their first event's time, each bench's own in its
// chain's order, however its clock went.
TEST(History, RunsOfDifferentBenchesAreMergedByTheirFirstEvent) {
  TempDir dir;
  const std::string path = dir.Path() + "/records.sqlite";
  // Chain a's clock stepped back within its first run and before its second; chain b's run started
  // between a's two runs. A run of c ties with a's first: the chain named first comes first.
  WriteRaw(path, {{"a", "a1", 1, 100},
                  {"a", "a1", 2, 40},
                  {"a", "a2", 3, 50},
                  {"b", "b1", 7, 60},
                  {"b", "b1", 8, 70},
                  {"c", "c1", 1, 100}});
  std::string error;
  auto source = records::OpenLocalRecord(path, &error);
  ASSERT_TRUE(source) << error;
  std::vector<std::string> order;
  ASSERT_TRUE(source->ForEachUnitEvent(
      "S7", {},
      [&](const records::EventRow& row) {
        order.push_back(row.run_id + "/" + std::to_string(row.seq));
        return true;
      },
      &error))
      << error;
  EXPECT_EQ(order, (std::vector<std::string>{"b1/7", "b1/8", "a1/1", "a1/2", "a2/3", "c1/1"}));
}

// A bench's clock that steps back (a time server correcting it) does not reorder what the bench
// recorded: history follows each chain's sequence.
TEST(History, FollowsTheChainWhenTheClockStepsBack) {
  TempDir dir;
  const std::string path = dir.Path() + "/records.sqlite";
  record::StoreResult opened;
  auto store = record::Store::Open(path, opened);
  ASSERT_TRUE(store) << opened.detail;
  const RunPlan first{
      "q1", "A", "ann", "UTC", "S8", "2026-12-15T10:00", {{"sequential", "pass"}, {"handbrake", "fail"}}, {}};
  const RunPlan second{"q2", "A", "ann", "UTC", "S8", "2026-12-15T10:10", {{"handbrake", "pass"}}, {}};
  auto events = RunEvents(first);
  events[2].time_ms -= 3'600'000;  // the handbrake test: the clock went back an hour after the first
  events[3].time_ms -= 3'600'000;
  auto later = RunEvents(second);
  for (auto& e : later) e.time_ms -= 3'600'000;  // and the next run, all of it before the first by the clock
  events.insert(events.end(), later.begin(), later.end());
  ASSERT_TRUE(store->Append(events).Ok());
  store.reset();
  std::string error;
  auto source = records::OpenLocalRecord(path, &error);
  ASSERT_TRUE(source) << error;
  std::ostringstream out, err;
  ASSERT_EQ(records::History(*source, "S8", {out, err, true}), records::kExitOk) << err.str();
  std::vector<std::string> order;
  for (const auto& e : nlohmann::json::parse(out.str()))
    order.push_back(std::string(e["run_id"]) + " " + std::string(e["type"]));
  EXPECT_EQ(order, (std::vector<std::string>{"q1 run_started", "q1 test_result", "q1 test_result", "q1 run_ended",
                                             "q2 run_started", "q2 test_result", "q2 run_ended"}));
}

TEST_F(LineRecord, ListFiltersBySerialStationResultAndTime) {
  struct Case {
    records::RunFilter filter;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {{}, {"r1", "r2", "r4", "r3", "r5", "r6", "r7", "r8", "r9"}},
      {{.serial = "S2"}, {"r2", "r3"}},
      {{.serial = "s2"}, {"r2", "r3"}},  // as typed in lower case
      {{.station = "B"}, {"r4", "r5", "r6", "r9"}},
      {{.station = "b"}, {}},  // a station is named exactly
      {{.result = records::RunResult::kFail}, {"r2", "r6", "r9"}},
      {{.window = {.since = Moment("2026-12-15T08:00Z"), .until = Moment("2026-12-15T16:00Z")}}, {"r3", "r5", "r6"}},
      // The day of 2026-12-15 at each station, as yield --by day cuts it: from 23:00 UTC the day
      // before at A (Prague), from 05:00 UTC at B (New York).
      {{.window = {.since = Moment("2026-12-15")}}, {"r2", "r3", "r5", "r6", "r7", "r8", "r9"}},
      {{.window = {.until = Moment("2026-12-15")}}, {"r1", "r4"}},
      {{.window = {.since = Moment("2026-12-15T00:00Z")}}, {"r4", "r3", "r5", "r6", "r7", "r8", "r9"}},
      {{.window = {.since = Moment("2026-12-15T09:00+01:00"), .until = Moment("2026-12-15T10:00-05:00")}},
       {"r3", "r5"}},
      {{.window = {.since = Moment("2027-01-01")}}, {}},
      {{.serial = "S4"}, {"r6", "r9"}},
      {{.serial = "S3", .result = records::RunResult::kPass}, {"r5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(c.filter), c.runs);
}

// The table streams as the store gives the runs: its columns are as wide as their widest cell
// (counted in characters), known before the first row; nothing matched is said.
TEST_F(LineRecord, ListTableIsLaidOutFromTheWidestCellsAndSaysWhenNothingMatches) {
  ASSERT_FALSE(WriteRuns(path_, {{"r10", "Kärnten-1", "žofie", "UTC", "S10", "2026-12-16T10:00", {}, "S11"}}).empty());
  std::ostringstream out, err;
  ASSERT_EQ(records::ListRuns(*source_, {}, {out, err, false}), records::kExitOk) << err.str();
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u) << out.str();
  EXPECT_EQ(lines[0],
            "STARTED (UTC)             STATION    OPERATOR  SERIAL          FIRMWARE  RESULT      EVENTS  RUN");
  EXPECT_EQ(lines[1],
            "2026-12-14T22:30:00.000Z  A          ann       S1              1.02      pass        4       r1");
  EXPECT_EQ(lines[10],
            "2026-12-16T10:00:00.000Z  Kärnten-1  žofie     S11 (read S10)  1.02      untested    3       r10");

  std::ostringstream none;
  ASSERT_EQ(records::ListRuns(*source_, {.serial = "S99"}, {none, err, false}), records::kExitOk);
  EXPECT_EQ(none.str(), "no runs match\n");
  std::ostringstream empty_json;
  ASSERT_EQ(records::ListRuns(*source_, {.serial = "S99"}, {empty_json, err, true}), records::kExitOk);
  EXPECT_EQ(empty_json.str(), "[]\n");
}

// A window is read by the index on the runs' start, in its order: no sort of the runs.
TEST_F(LineRecord, ReadsGoByTheIndexes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto plan = [db](const records::Query& q) {
    std::string steps;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + q.sql).c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\n"
        << q.sql;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      steps += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3))) + "\n";
    sqlite3_finalize(stmt);
    return steps;
  };
  const records::RunFilter window{
      .window = {.since = Moment("2026-12-15T08:00Z"), .until = Moment("2026-12-16T00:00Z")}};
  const std::string list = plan(records::RunsQuery(records::Dialect::kSqlite, window, false));
  EXPECT_NE(list.find("USING INDEX runs_started (started_ms>? AND started_ms<?)"), std::string::npos) << list;
  EXPECT_EQ(list.find("TEMP B-TREE"), std::string::npos) << list;  // the index's order is the list's
  sqlite3_close(db);
}

// A station may be called "total": the sum is told apart from it.
TEST(Yield, TheTotalIsNotTakenForAStationCalledTotal) {
  TempDir dir;
  const std::string path = dir.Path() + "/records.sqlite";
  std::vector<RunPlan> runs;
  for (const auto& run : kLine) {
    runs.push_back(run);
    if (runs.back().station == "B") runs.back().station = "total";
  }
  ASSERT_FALSE(WriteRuns(path, runs).empty());
  std::string error;
  auto source = records::OpenLocalRecord(path, &error);
  ASSERT_TRUE(source) << error;
  std::ostringstream json_out, text_out, err;
  ASSERT_EQ(records::Yield(*source, YieldGroup::kStation, {json_out, err, true}), records::kExitOk);
  const auto rows = nlohmann::json::parse(json_out.str());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["group"], "total");
  EXPECT_EQ(rows[1]["total"], false);
  EXPECT_EQ(rows[1]["runs"], 4);
  EXPECT_EQ(rows[2]["total"], true);
  EXPECT_EQ(rows[2]["runs"], 8);
  EXPECT_EQ(rows[0]["total"], false);

  ASSERT_EQ(records::Yield(*source, YieldGroup::kStation, {text_out, err, false}), records::kExitOk);
  std::vector<std::string> lines;
  std::istringstream text(text_out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << text_out.str();  // header, A, total (the station), rule, total
  EXPECT_TRUE(lines[2].starts_with("total ")) << lines[2];
  EXPECT_EQ(lines[3], std::string(lines[0].size(), '-'));
  EXPECT_TRUE(lines[4].starts_with("total ")) << lines[4];
}

}  // namespace
