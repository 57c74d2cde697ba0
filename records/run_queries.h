#pragma once
// The SQL of hbcal-records' reads, for the bench's file (SQLite) and the line's server
// (PostgreSQL) alike. Each read is one query over the runs that the store keeps beside its events
// (record/run_facts.h: `runs`, `hbcal.runs`), worked out where the data is; only the answer comes
// to the client. The two dialects give the same rows in the same order: text is compared and
// sorted byte by byte (COLLATE "C" on the server, SQLite's own), a station's day and wall-clock
// time are read in its run's zone (SQLite: the functions local_day and wall_to_utc that the reader
// registers from run_rules.h; PostgreSQL: AT TIME ZONE, a zone it does not know read as UTC).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/event.h"
#include "record/run_facts.h"
#include "records/run_rules.h"

namespace records {

using record::Dialect;

struct Query {
  std::string sql;
  std::vector<std::string> params;  // as text; the SQL casts what it needs
  // A few rows summed where the data is: read at once rather than through a cursor, so that the
  // server may share the work among parallel workers (it never does for a cursor).
  bool summed = false;
};

// Which runs a read is about.
struct RunFilter {
  Window window{};                      // by their start
  std::optional<std::string> serial{};  // read or written in the run, in any case (ASCII letters)
  std::optional<std::string> station{};
  std::optional<RunResult> result{};
  // Leaves out the runs under way with no result yet: a passed sequential test and no run_ended,
  // with no later run at the bench (the line view's; hbcal-records reads such a run as incomplete).
  bool leave_out_unfinished = false;
};

// The columns RunsQuery gives, in order.
enum RunColumn {
  kRunId,
  kRunStation,
  kRunOperator,
  kRunTimeZone,
  kRunStarted,
  kRunEnded,
  kRunSerial,      // the unit: the serial written in the run, else the one read at its start; null
  kRunSerialRead,  // null when none was read
  kRunSerialText,  // for a person: the unit's serial, "-", or "S (read R)" when the run wrote another
  kRunFirmware,    // the word as read; null without a run_started
  kRunResult,      // pass, fail, incomplete, untested
  kRunEndedBy,     // run_ended's reason; null while the run has none
  kRunEvents,
  kRunColumnCount,  // with widths: then the widest station, operator, serial text, firmware word (as
                    // a number), event count and run id, in characters, over every row
};
inline constexpr int kRunWidthColumns = 6;

// list and export csv: the runs the filter keeps, by start, ties by run id.
Query RunsQuery(Dialect dialect, const RunFilter& filter, bool widths);

// yield: a row per group (group, 0, runs, passed runs, units, passed units, first-pass units,
// retests), by group, then the total (null, 1, ...). Tested runs only; a unit is the serial written
// in the run, else the one read, else the run alone; its first run (by start, ties by run id) and
// whether it ever passed are taken over the whole record; the filter's window and station choose
// the runs counted. On a server whose runs keep unit_first and unit_passed those two are read from
// the runs counted, otherwise they are worked out from the units' runs; on one that keeps the sums
// by bench, zone and day, the days the window holds whole are read from those.
enum class RunsKeep { kFacts, kUnitPlaces, kDaySums };
Query YieldQuery(Dialect dialect, YieldGroup by, const RunFilter& filter, RunsKeep keeps = RunsKeep::kFacts);

// The columns of an event, in order, as HistoryQuery and the walks give them: its fields, then chain.
using record::kEventColumns;
using record::kEventFields;

// history: the events of the runs that read or wrote the serial (in any case) and started in the
// window. Each chain's runs come in its order (seq), whatever the clock said; the runs of
// different chains (benches) are merged by the time of their first event, as a merge of the
// chains would take them: a run comes when no other chain's next run started before it.
Query HistoryQuery(Dialect dialect, const std::string& serial, const Window& window);

// The condition that an event's run (its `run_id` column) started in the window, with its
// parameters appended to *params; empty for an open window.
std::string RunStartedIn(Dialect dialect, const Window& window, const std::string& run_id,
                         std::vector<std::string>* params);

// The line view's reads, one query each, over the same runs.

// The stations (each once, byte order) and each one's latest run by start: the stations with a run
// that started at or after since_ms, or every station. Found by the index on (station, start): a
// walk from one station to the next, then each one's latest run, so the cost grows with the
// stations, not the runs.
enum LatestRunColumn {
  kLatestStation,
  kLatestRunId,
  kLatestStarted,
  kLatestEnded,
  kLatestSerial,      // the unit, null when none
  kLatestSerialText,  // as RunsQuery's
  kLatestResult,
  kLatestEndedBy,
  kLatestToolVersion,
  kLatestTimeZone,
  kLatestFirmware,
  kLatestColumnCount,
};
Query LatestRunsQuery(Dialect dialect, std::optional<std::int64_t> since_ms);

// The failed and incomplete runs the filter keeps, counted by station (or not), result, test,
// the button pressed out of turn and the step, most first, then by those in byte order. A run still
// under way after its sequential test passed is left out, as leave_out_unfinished does.
enum FailureColumn { kFailureStation, kFailureResult, kFailureTest, kFailureButton, kFailureStep, kFailureRuns };
Query FailuresQuery(Dialect dialect, const RunFilter& filter, bool by_station);

// The values of one saved calibration column (a column of record::RunFacts() whose name starts
// with "saved_") in the runs the filter keeps that saved it, with the firmware word when given:
// run id, start, station, unit, firmware word, value. `first` of them in run order (by start, ties
// by run id) or, latest, the last `limit` of them, still in run order.
enum SaveColumn { kSaveRunId, kSaveStarted, kSaveStation, kSaveSerial, kSaveFirmware, kSaveValue, kSaveCount };
Query SavesQuery(Dialect dialect, const RunFilter& filter, std::optional<std::int64_t> firmware,
                 std::string_view column, std::int64_t limit, bool latest);
// The firmware words of the runs the filter keeps that saved a calibration, in order.
Query SaveFirmwaresQuery(Dialect dialect, const RunFilter& filter);
// True for the columns SavesQuery takes: the calibration values a save writes.
bool IsSavedValue(std::string_view column);

// Tested runs and passed runs per hour (the hour's start, UTC ms) of the runs the filter keeps,
// by hour. The window must be of moments (hours are the same hours everywhere).
Query HourlyQuery(Dialect dialect, const RunFilter& filter);

// The server's events set aside (refused) that it has not taken since, by station: station, how
// many, when the latest was set aside (text). The server's only: a bench's file keeps its own in
// status.
Query SetAsideQuery();

// What changes whenever an event comes into the store: the newest event's place in the file, the
// time the server took the newest one. One row, one column, found by an index.
Query ChangeQuery(Dialect dialect);

// status (the bench's file): runs, events, pending events, the oldest pending time, the last
// upload, the last error and its time, the events set aside and the latest of them; runs and
// events of the window, the rest of the file. with_set_aside: the file has the set_aside table.
Query StatusQuery(const Window& window, bool with_set_aside);

}  // namespace records
