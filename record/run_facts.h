#pragma once
// One row of facts per run, kept beside the events in both stores (the bench file's `runs`, the
// records server's `hbcal.runs`) by a trigger in the same transaction as each event. Which field
// of which event makes which fact is written once, in kRunFacts; the triggers, the fill of the
// events already stored and the check that verify makes are all made from it, for SQLite and for
// PostgreSQL alike.
//
// A run's row: its id, chain, station, operator, time zone and tool version (from its first
// event), its first and last event's time, how many events it has, its result (from its last
// test result, as hbcal-records has always read it), and one column for each entry of kRunFacts:
// the value from the latest event of that type (and kind) in the order the run's events were
// written, null while there is none.
#include <span>
#include <string>
#include <string_view>

namespace record {

enum class FactType { kText, kInteger };

struct RunFact {
  std::string_view column;
  FactType type;
  std::string_view event;  // the event type that gives it
  std::string_view kind;   // for calibration_saved and test_result: the data's "kind" / "test" it must have; "" any
  std::string_view path;   // the field in the event's data, "a.b" for a nested one
};

std::span<const RunFact> RunFacts();

enum class Dialect { kSqlite, kPostgres };

// The runs table: its columns, the primary key on run_id, and the indexes the readers use.
// table: "runs" or "hbcal.runs".
std::string RunsTableSql(Dialect dialect, std::string_view table);

// The upsert that folds one event into its run's row. `from` is where the event's columns are
// read: "NEW." in a trigger.
std::string FoldEventSql(Dialect dialect, std::string_view table, std::string_view from);

// The insert that makes the rows of `table` for the events already in `events`.
std::string FillRunsSql(Dialect dialect, std::string_view events, std::string_view table);
// The rows of runs that the events in `events` give, each made at once from its run's events: to
// fill the table for events already stored, and to check it.
std::string AggregateRunsSql(Dialect dialect, std::string_view events);

// A query giving the first run (run_id, what is wrong) whose row in `runs` is not what its events
// in `events` give, or no row when every one is.
std::string RunsDifferSql(Dialect dialect, std::string_view events, std::string_view runs);

// Triggers that keep runs to the fold: a row is never removed, and an update must fold one more of
// the run's events. SQLite's on `runs`, PostgreSQL's on `hbcal.runs`.
std::string RunsGuardSql(Dialect dialect);
// What those triggers say when they refuse.
constexpr std::string_view kRunsKeptFromEvents =
    "runs are kept from the events: a run is never changed or removed by hand";

// The trigger that folds each event as it is inserted: SQLite's on `events`, PostgreSQL's (a
// function and a trigger) on `hbcal.events`.
std::string FoldTriggerSql(Dialect dialect);

// The run's result from its last test (test, outcome) as SQL over a row of runs: "pass" when the
// handbrake test passed, "incomplete" when it ended Incomplete! or the run stopped after a passed
// sequential test, "untested" without a test, else "fail".
std::string ResultSql(std::string_view lastTest, std::string_view lastOutcome);

}  // namespace record
