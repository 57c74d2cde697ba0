// One row of facts per run: what each fact is taken from, and that folding a run's events as they
// are written, in whatever order they arrive, gives what the run's events give all at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "record/facts.h"
#include "record/run_facts.h"
#include "record/store.h"
#include "tests/record/record_test_support.h"
#include "tests/support/scratch_files.h"

namespace {

// A run as the Recorder writes one: read, both calibrations (the handbrake one twice), a serial
// number written, the sequential test failed then passed, the handbrake test passed, unplugged.
std::vector<record::Event> WholeRun() {
  // The values read, saved and written differ from one another, so a column filled from the wrong
  // event shows. The serial number read ends in 344 and the one written in 345; the sequential
  // positions read are 40 and 200, those saved 42 and 198.
  record::UnitFacts unit;
  unit.vendorId = 0x1209;
  unit.productId = 0xB695;
  unit.bootProductId = 0xB696;
  unit.firmwareVersion = 0x020C;
  unit.serial = "537T117B012344";
  unit.productionFlags = 0x08;
  unit.intensitySequential = 3;
  unit.intensityHandbrake = 4;
  unit.sequentialUp = 40;
  unit.sequentialDown = 200;
  unit.handbrake = {10, 50, 220};
  record::CalibrationFacts sequential;
  sequential.intensityCode = 5;
  sequential.sequentialUp = 42;
  sequential.sequentialDown = 198;
  record::CalibrationFacts handbrake;
  handbrake.handbrake = true;
  handbrake.intensityCode = 6;
  handbrake.positions = {12, 60, 230};
  // Differs from the first save in its positions only, to show that the later save wins: a rest of
  // 13, not 12.
  record::CalibrationFacts handbrakeAgain = handbrake;
  handbrakeAgain.positions = {13, 61, 231};
  record::TestFacts failed;
  failed.outcome = record::TestOutcome::Fail;
  failed.button = 1;
  failed.expectedButton = 0;
  failed.presses = 3;
  // Left at its defaults, which stand for a sequential test that passed.
  record::TestFacts passed;
  record::TestFacts handbrakePassed;
  handbrakePassed.handbrake = true;

  std::vector<nlohmann::json> data{record::RunStartedData(unit),
                                   record::CalibrationSavedData(sequential),
                                   record::CalibrationSavedData(handbrake),
                                   record::CalibrationSavedData(handbrakeAgain),
                                   record::SerialNumberWrittenData("537T117B012345", {1, 2, 3, 4}),
                                   record::TestResultData(failed),
                                   record::TestResultData(passed),
                                   record::TestResultData(handbrakePassed),
                                   record::RunEndedData(record::EndReason::Unplugged)};
  // Matched with data by index, so both lists must stay equally long and in the same order.
  const char* types[] = {"run_started",       "calibration_saved",     "calibration_saved",
                         "calibration_saved", "serial_number_written", "test_result",
                         "test_result",       "test_result",           "run_ended"};
  std::vector<record::Event> events;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The index also sets the time, one millisecond per event: the first is at 1700000000000 and
    // the ninth at 1700000000008.
    record::Event e = TestEvent("bench-1", static_cast<int>(i));
    e.type = types[i];
    e.data = data[i];
    events.push_back(e);
  }
  return events;
}

class RunFactsTest : public ::testing::Test {
 protected:
  std::unique_ptr<record::Store> Open() {
    record::StoreResult r;
    auto store = record::Store::Open(path, r);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(store) << r.detail;
    return store;
  }
  // The run's row as text, column by column.
  std::map<std::string, std::string> Row(record::Store& store) {
    std::map<std::string, std::string> row;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store.Handle(), "SELECT * FROM runs", -1, &s, nullptr), SQLITE_OK);
    if (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        // SQLite gives a null pointer for NULL, told apart here from empty text. The text is
        // copied because the pointer does not outlast the next step.
        row[sqlite3_column_name(s, i)] = text ? text : "NULL";
      }
    }
    // A second row would mean that the events of one run were spread over several.
    EXPECT_NE(sqlite3_step(s), SQLITE_ROW) << "one run";
    sqlite3_finalize(s);
    return row;
  }

  TempDir dir;
  std::string path = dir.Path() + "/records.sqlite";
};

TEST_F(RunFactsTest, EachFactComesFromItsEvent) {
  auto store = Open();
  auto events = WholeRun();
  ASSERT_TRUE(store->Append(events).Ok());
  const auto row = Row(*store);
  const std::map<std::string, std::string> expected{
      {"station", "bench-1"},
      {"operator", "tester"},
      {"started_ms", "1700000000000"},
      {"ended_ms", "1700000000008"},
      {"events", "9"},
      {"serial_read", "537T117B012344"},
      {"serial_written", "537T117B012345"},
      {"firmware_version", "524"},
      {"boot_product_id", "46742"},
      {"production_flags", "8"},
      {"read_intensity_handbrake", "4"},
      {"read_sequential_down", "200"},
      {"read_handbrake_end", "220"},
      {"saved_intensity_sequential", "5"},
      {"saved_sequential_up", "42"},
      {"saved_intensity_handbrake", "6"},
      {"saved_handbrake_rest", "13"},  // the later of the two saves
      {"saved_handbrake_end", "231"},
      {"sequential_outcome", "pass"},  // passed after it failed
      {"handbrake_outcome", "pass"},
      {"last_test", "handbrake"},
      {"failed_button", "NULL"},  // the last test failed nothing
      {"end_reason", "unplugged"},
      {"result", "pass"},
  };
  // Columns outside the list are not checked. A listed column that the table lacks makes at()
  // throw, which fails the test.
  for (const auto& [column, value] : expected) EXPECT_EQ(row.at(column), value) << column;
}

TEST_F(RunFactsTest, ARunFailedOrUnfinishedHasTheResultItsLastTestGives) {
  struct Case {
    std::size_t keep;  // the first events of the whole run
    const char* result;
    const char* failedButton;
  };
  // One event is run_started alone, so nothing was tested. Six end with the failed sequential
  // test, whose button was "+". Seven end with it passed, which clears the failed button but
  // leaves the handbrake untested. Eight add the handbrake pass, and the result is pass even
  // without run_ended.
  for (const Case& c :
       {Case{1, "untested", "NULL"}, Case{6, "fail", "+"}, Case{7, "incomplete", "NULL"}, Case{8, "pass", "NULL"}}) {
    SCOPED_TRACE(c.keep);
    // Each case needs a new file, or the events of the case before would still be in it. The
    // earlier store was closed at the end of its round.
    std::filesystem::remove(path);
    auto store = Open();
    auto events = WholeRun();
    events.resize(c.keep);
    ASSERT_TRUE(store->Append(events).Ok());
    const auto row = Row(*store);
    EXPECT_EQ(row.at("result"), c.result);
    EXPECT_EQ(row.at("failed_button"), c.failedButton);
    // Works the facts out again from the stored events; an empty text means that the row agrees
    // with them.
    EXPECT_EQ(record::CheckDerivedFacts(store->Handle()), "");
  }
}

// The server folds events as uploads bring them, which need not be the order they were written.
TEST_F(RunFactsTest, FoldedInAnyOrderTheRowIsWhatTheEventsGiveAllAtOnce) {
  auto store = Open();
  auto events = WholeRun();
  ASSERT_TRUE(store->Append(events).Ok());
  const auto written = Row(*store);
  // A fixed seed, so a failing order comes up again on the next run.
  std::mt19937 random(17);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The events table is written out by hand, and the trigger on it fills runs as rows are
    // inserted. The column order must match the SELECT below, because the INSERT names no columns.
    const std::string schema =
        "CREATE TABLE events(position INTEGER PRIMARY KEY, event_id TEXT, run_id TEXT, station TEXT, seq INTEGER,"
        " time_ms INTEGER, time_zone TEXT, tool_version TEXT, tool_build TEXT, operator TEXT, type TEXT, data TEXT,"
        " prev_hash TEXT, hash TEXT, body TEXT, chain TEXT);" +
        record::RunsTableSql(record::Dialect::kSqlite, "runs") + record::FoldTriggerSql(record::Dialect::kSqlite);
    ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Attaching the file lets the stored rows be copied as they are, with their hashes and
    // positions.
    ASSERT_EQ(sqlite3_exec(db, ("ATTACH '" + path + "' AS bench").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::int64_t> order;
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(events.size()); ++i) order.push_back(i);
    std::shuffle(order.begin(), order.end(), random);
    for (std::int64_t position : order) {
      // One statement per event, so the trigger folds them in the shuffled order. Each row keeps
      // its position and seq, from which the order of writing can still be told.
      const std::string copy =
          "INSERT INTO main.events SELECT position, event_id, run_id, station, seq, time_ms,"
          " time_zone, tool_version, tool_build, operator, type, data, prev_hash, hash, body,"
          " chain FROM bench.events WHERE position = " +
          std::to_string(position);
      ASSERT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, record::RunsDifferSql(record::Dialect::kSqlite, "main.events", "main.runs").c_str(), -1,
                           &s, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    // The query gives a row for each run that differs from its events, so being done at the first
    // step means that none does.
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << "a run differs from its events";
    sqlite3_finalize(s);
    // Checks a few values directly as well, since the comparison above would also hold if both
    // sides made the same mistake. With two handbrake saves, the rest must be 13 even when the
    // later save was folded first.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT saved_handbrake_rest, last_test, events FROM main.runs", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(std::to_string(sqlite3_column_int(s, 0)), written.at("saved_handbrake_rest"));
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), "handbrake");
    EXPECT_EQ(sqlite3_column_int(s, 2), 9);
    // Finalized before closing, because sqlite3_close refuses to close a connection that still has
    // open statements.
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
}

}  // namespace
