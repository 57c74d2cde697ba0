#pragma once
// The line view's figures: what each page shows, read from the record through run_queries.h's
// queries (each aggregated where the data is) and worked out with stats.h's rules. Plain values,
// turned into a page or JSON by pages.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lineview/line_config.h"
#include "lineview/stats.h"
#include "records/record_source.h"
#include "records/run_rules.h"

namespace lineview {

// The clock and calendar the figures are cut by.
struct LineClock {
  std::int64_t now_ms = 0;
  // The moment (UTC ms) of a wall-clock time of the line's zone (its fields as UTC ms), and the
  // wall-clock time (as UTC ms) at a moment.
  std::function<std::int64_t(std::int64_t)> utc_of_wall;
  std::function<std::int64_t(std::int64_t)> wall_of_utc;
};

// A shift: the last of the configured starts at or before now, until the next.
struct Shift {
  std::int64_t start_ms = 0, end_ms = 0;
  std::string name;  // "06:00–14:00", or "the day from 00:00" for a line of one shift
};
Shift CurrentShift(const LineClock& clock, const std::vector<int>& starts_min);
// The line's day at now: its start and end (UTC ms).
std::pair<std::int64_t, std::int64_t> Today(const LineClock& clock);
records::Window TodayWindow(const LineClock& clock);

enum class BenchState { kConnected, kIdle, kSilent };
std::string_view BenchStateName(BenchState state);  // "connected", "idle", "silent"
// A bench is silent when its last event is older than silent_after; else connected while its
// latest run has not ended, idle when it has.
BenchState StateOf(std::int64_t last_event_ms, bool run_ended, std::int64_t now_ms, std::int64_t silent_after_ms);

struct Cause {
  std::string text;  // "sequential: \"+\" pressed out of turn at step \"-\"", "handbrake: FAIL", "Incomplete!"...
  std::int64_t runs = 0;
};
// A failure's cause as the page names it, from the run's result, test, button and step.
std::string CauseText(const std::string& result, const std::string& test, const std::string& button,
                      const std::string& step);

struct Tile {
  std::string station;
  BenchState state = BenchState::kIdle;
  std::int64_t last_event_ms = 0;
  std::string serial;       // the unit on it now (connected), else of its last run; "" when none
  std::string last_result;  // of its latest run: pass, fail, incomplete, untested; "testing" while connected
  std::int64_t units_today = 0;  // of the runs that have ended (or gone quiet), as the yield counts them
  std::optional<double> first_pass_yield_today;
  std::vector<Cause> top_failures;  // of the shift's ended runs, at most three
};
struct Board {
  std::int64_t now_ms = 0;
  Shift shift;
  std::vector<Tile> tiles;  // by station
};
// The benches with a run in the last days_shown days.
inline constexpr std::int64_t kBoardDays = 30;
bool ReadBoard(records::RecordSource& source, const LineConfig& config, const LineClock& clock, Board* board,
               std::string* error);

struct PageFilter {
  records::Window window;
  std::optional<std::string> station;
  std::optional<std::int64_t> firmware;  // calibration only
};

struct YieldFigures {
  std::vector<records::YieldRow> by_day, by_station;  // each with its total last
  struct Hour {
    std::int64_t start_ms = 0, runs = 0, passed = 0;
  };
  std::vector<Hour> hours;  // tested runs per hour of the hours' window
};
// Yield by day and by station over the filter's window; output per hour over `hours` (today's, a
// report's window).
bool ReadYield(records::RecordSource& source, const PageFilter& filter, const records::Window& hours,
               YieldFigures* out, std::string* error);

struct FailureFigures {
  std::vector<ParetoRow> pareto;  // causes, most first, with shares
  struct Bench {
    std::string station;
    std::int64_t failed = 0, incomplete = 0;
  };
  std::vector<Bench> by_station;
  std::int64_t failed = 0, incomplete = 0;
};
bool ReadFailures(records::RecordSource& source, const PageFilter& filter, FailureFigures* out, std::string* error);

struct ChartPoint {
  std::string run_id, station, serial;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> firmware;
  double value = 0;
};
struct ValueChart {
  const CalibrationValue* value = nullptr;
  std::vector<ChartPoint> points;   // in run order: the latest kMaxPoints of the window
  std::int64_t baseline_points = 0; // how many saves set the limits
  bool baseline_configured = false;
  std::optional<ImrLimits> limits;  // none: too few saves for a baseline
  std::vector<RuleSet> rules;       // per point, the rules it breaks
  std::vector<bool> mr_above;       // per moving range (from the second point), above its limit
  bool in_control = true;
  std::optional<ToleranceLimits> tolerance;
  Capability capability;
  std::vector<HistogramBin> histogram;
};
inline constexpr std::int64_t kMaxPoints = 500;  // as many as a chart shows apart
struct CalibrationFigures {
  std::vector<ValueChart> charts;           // one per calibration value
  std::vector<std::int64_t> firmwares;      // the firmware words seen in the window
};
// Every value's charts, or only the one named.
bool ReadCalibration(records::RecordSource& source, const LineConfig& config, const PageFilter& filter,
                     const std::optional<std::string>& only, CalibrationFigures* out, std::string* error);

struct UnitFigures {
  std::string serial;
  std::vector<records::RunRow> runs;
  std::vector<records::EventRow> events;  // in history order
};
bool ReadUnit(records::RecordSource& source, const std::string& serial, UnitFigures* out, std::string* error);

struct BenchRow {
  std::string station, tool_version;
  std::int64_t last_event_ms = 0;
  std::string last_serial, last_result;
  std::optional<std::int64_t> set_aside;  // events the server refused and has not taken since; none from a file
  std::string set_aside_latest;           // when the latest was set aside
};
// Every bench's latest run, and on a server the events it set aside.
bool ReadBenches(records::RecordSource& source, std::vector<BenchRow>* out, std::string* error);

}  // namespace lineview
