#pragma once
// The rules hbcal-records reads the record by: a run's result from its test results, the yield
// figures of a set of runs, the calendar day of a moment in a station's time zone, and CSV fields.
// Pure functions (the day cutter keeps the zone it last loaded), tested as tables of cases.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace records {

enum class RunResult { kPass, kFail, kIncomplete, kUntested };

// "pass", "fail", "incomplete", "untested"; the parse takes exactly those texts.
std::string_view RunResultName(RunResult result);
std::optional<RunResult> ParseRunResult(std::string_view name);

// What one test_result event makes of its run if it is the run's last: the handbrake test shown
// OK passes the run; a failed test fails it; "Incomplete!" and a passed sequential test (a run
// that stopped before the handbrake test) leave it incomplete. Unknown texts count as a fail.
RunResult ResultOfTest(std::string_view test, std::string_view outcome);

// One run as the reader sums it up from its events.
struct RunSummary {
  std::string run_id;
  std::string station;
  std::string operator_name;
  std::string time_zone;
  std::int64_t started_ms = 0;  // its first event
  std::int64_t ended_ms = 0;    // its last event
  std::optional<std::string> serial;  // the serial written in the run, else the one read at its start
  std::string firmware_version;
  RunResult result = RunResult::kUntested;  // from its last test_result
  std::string ended_by;  // run_ended's reason; empty while the run has none
  int events = 0;
};

enum class YieldGroup { kDay, kStation, kOperator };
std::optional<YieldGroup> ParseYieldGroup(std::string_view name);

struct YieldRow {
  std::string group;    // the day (YYYY-MM-DD), the station or the operator; "total" for the sum
  int runs = 0;         // tested runs in the group
  int passed_runs = 0;
  int units = 0;        // units whose first tested run is in the group
  int passed_units = 0;  // of those, the ones that passed in any run (in any group)
  int first_pass_units = 0;  // of those, the ones whose first tested run passed
  int retests = 0;      // tested runs in the group that are not a unit's first
};
double Ratio(int part, int whole);  // 0 when whole is 0

// The yield of tested runs grouped by day, station or operator, in the order of the group names,
// then the total as the last row. Runs without a serial are each a unit of their own. Runs need
// not be sorted; a unit's first run is its earliest (ties by run id).
std::vector<YieldRow> ComputeYield(const std::vector<RunSummary>& runs, YieldGroup by);

// The calendar day (YYYY-MM-DD) in the given IANA zone at a UTC moment in milliseconds. An unknown
// zone counts as UTC. Keeps the zone last loaded, so calls in one zone after another are cheap;
// not for use from more than one thread (it sets the process's TZ while it lives).
class DayCutter {
 public:
  DayCutter();
  ~DayCutter();
  DayCutter(const DayCutter&) = delete;
  DayCutter& operator=(const DayCutter&) = delete;
  std::string LocalDate(std::int64_t utc_ms, const std::string& zone);

 private:
  std::optional<std::string> saved_tz_;
  std::string loaded_zone_;
  bool loaded_ = false;
};

// UTC as 2026-12-15T15:49:42.123Z.
std::string UtcTimeText(std::int64_t utc_ms);
// Reads 2026-12-15, 2026-12-15T15:49, 2026-12-15T15:49:42 or with .mmm, with an optional Z (the
// moment is UTC in every form); nullopt for anything else.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF or starts or ends
// with a space; quotes inside doubled.
std::string CsvField(std::string_view text);

}  // namespace records
