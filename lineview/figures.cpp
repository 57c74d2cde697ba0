/*
 * Reads the figures behind the line view's pages from a record source: the board, yield, failures,
 * calibration charts, one unit's history and the benches. Each reader builds a run filter, hands
 * the source a query for its dialect and a callback that takes the rows, and fills the caller's
 * structure. A failed read returns false at once, so what the structure holds by then may be
 * incomplete and must not be shown. Days and shifts are worked out in wall-clock time and then
 * turned into moments for the queries.
 */
#include "lineview/figures.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "record/event.h"
#include "records/run_queries.h"

namespace lineview {

namespace {

using records::Columns;
using records::Dialect;
using records::Query;
using records::RecordSource;
using records::RunFilter;

constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;
constexpr std::size_t kTopFailures = 3;

// The false marks each bound as a moment rather than a wall-clock time. Without until_ms the
// window stays open at its end.
records::Window Moments(std::int64_t since_ms, std::optional<std::int64_t> until_ms = std::nullopt) {
  records::Window w;
  w.since = records::TimeArg{since_ms, false};
  if (until_ms) w.until = records::TimeArg{*until_ms, false};
  return w;
}

// Takes minutes since midnight: 870 gives "14:30", and 1440 wraps to "00:00".
std::string Clock(int minutes) {
  const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return two(minutes / 60 % 24) + ":" + two(minutes % 60);
}

// The failures the filter keeps, counted by cause (and station).
bool ReadCauses(RecordSource& source, const RunFilter& filter, bool by_station,
                const std::function<void(const std::string& station, const std::string& result, Cause)>& take,
                std::string* error) {
  return source.Select([&](Dialect d) { return records::FailuresQuery(d, filter, by_station); },
                       [&](const Columns& c) {
                         const std::string result = c.Str(records::kFailureResult);
                         take(c.Str(records::kFailureStation), result,
                              Cause{CauseText(result, c.Str(records::kFailureTest), c.Str(records::kFailureButton),
                                              c.Str(records::kFailureStep)),
                                    c.Int(records::kFailureRuns)});
                         return true;
                       },
                       error);
}

// The saves of one value: the first `limit` of the filter's window, or its latest.
bool ReadSaves(RecordSource& source, const RunFilter& filter, std::optional<std::int64_t> firmware,
               const CalibrationValue& value, std::int64_t limit, bool latest, std::vector<ChartPoint>* points,
               std::string* error) {
  return source.Select(
      [&](Dialect d) { return records::SavesQuery(d, filter, firmware, value.column, limit, latest); },
      [&](const Columns& c) {
        // The fields are filled by position, so this order must follow ChartPoint's. The stored
        // value is an integer, widened to double for the statistics.
        points->push_back(ChartPoint{c.Str(records::kSaveRunId), c.Str(records::kSaveStation),
                                     c.Str(records::kSaveSerial), c.Int(records::kSaveStarted),
                                     c.OptInt(records::kSaveFirmware),
                                     static_cast<double>(c.Int(records::kSaveValue))});
        return true;
      },
      error);
}

// An event's data as the bench wrote it: its body holds the same bytes whichever store gives it
// (the server's data column is its JSON type's own text, in another order).
std::string WrittenData(const records::EventRow& row) {
  // With exceptions turned off, a body that is not JSON comes back as discarded. That, a body that
  // is no object, or one without "data" falls back to the data column as stored.
  const nlohmann::json body = nlohmann::json::parse(row.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("data")) return row.data;
  return record::Canonical(body["data"]);
}

std::vector<double> Values(const std::vector<ChartPoint>& points) {
  std::vector<double> values;
  values.reserve(points.size());
  for (const ChartPoint& p : points) values.push_back(p.value);
  return values;
}

bool ReadChart(RecordSource& source, const LineConfig& config, const PageFilter& filter,
               const CalibrationValue& value, ValueChart* chart, std::string* error) {
  // The chart keeps only a pointer, so value must outlive it.
  chart->value = &value;
  RunFilter runs;
  runs.window = filter.window;
  runs.station = filter.station;
  if (!ReadSaves(source, runs, filter.firmware, value, kMaxPoints, true, &chart->points, error)) return false;
  // The limits come from the configured baseline period, else from the window's first saves.
  std::vector<ChartPoint> baseline;
  // Only the window is replaced: the baseline keeps the page's station, and the firmware is passed
  // along too, so limits and points describe the same kind of saves.
  RunFilter base = runs;
  chart->baseline_configured = config.baseline.has_value();
  if (config.baseline) base.window = *config.baseline;
  // A configured period may give up to kMaxPoints saves; without one, the first kBaselinePoints of
  // the page's window set the limits.
  const auto first = static_cast<std::int64_t>(config.baseline ? kMaxPoints : kBaselinePoints);
  if (!ReadSaves(source, base, filter.firmware, value, first, false,
                 &baseline, error)) {
    return false;
  }
  chart->baseline_points = static_cast<std::int64_t>(baseline.size());
  const std::vector<double> values = Values(chart->points);
  chart->limits = ImrLimitsOf(Values(baseline));
  // Without limits there is nothing to test the points against, so both lists of breaks stay as
  // the chart began.
  if (chart->limits) {
    chart->rules = IndividualsRuleBreaks(values, *chart->limits);
    chart->mr_above = MovingRangesAboveLimit(values, *chart->limits);
  }
  chart->in_control = InControl(chart->rules, chart->mr_above);
  // A value with no configured tolerance leaves chart->tolerance unset, and capability and
  // histogram then work from a default ToleranceLimits.
  if (const auto it = config.limits.find(value.name); it != config.limits.end()) chart->tolerance = it->second;
  chart->capability = CapabilityOf(values, chart->tolerance ? *chart->tolerance : ToleranceLimits{});
  std::vector<std::int64_t> integers;
  for (const ChartPoint& p : chart->points) integers.push_back(static_cast<std::int64_t>(p.value));
  chart->histogram = HistogramOf(integers, chart->tolerance ? *chart->tolerance : ToleranceLimits{});
  return true;
}

}  // namespace

Shift CurrentShift(const LineClock& clock, const std::vector<int>& starts_min) {
  const std::int64_t wall_now = clock.wall_of_utc(clock.now_ms);
  // The double remainder rounds down for negative times too: at wall_now = -1 the inner sum is
  // kDayMs - 1, so midnight becomes -kDayMs, the start of the day before.
  const std::int64_t midnight = wall_now - ((wall_now % kDayMs) + kDayMs) % kDayMs;
  // The starts of yesterday, today and tomorrow as moments, in order. The shift is the latest that
  // is not after now, until the next: compared as moments, not as wall-clock times, so that in the
  // hour the clocks repeat a start read at its other showing is not taken before it comes.
  struct Start {
    std::int64_t ms;
    std::size_t index;
  };
  // Yesterday is needed because a night shift runs past midnight, tomorrow because its first start
  // may end the current shift. With starts 06:00, 14:00 and 22:00 at 02:00, the scan stops at
  // yesterday's 22:00, the end is today's 06:00 and the name is "22:00–06:00".
  std::vector<Start> starts;
  for (std::int64_t day = -1; day <= 1; ++day) {
    for (std::size_t i = 0; i < starts_min.size(); ++i) {
      // The days are added in wall-clock time and converted afterwards, so a 06:00 start stays
      // 06:00 across a clock change.
      starts.push_back({clock.utc_of_wall(midnight + day * kDayMs + starts_min[i] * kMinuteMs), i});
    }
  }
  // starts_min must not be empty, as the first start is read unasked and the size is a divisor
  // below. It must also ascend, because the scan stops at the first start still to come.
  std::size_t current = 0;
  while (current + 1 < starts.size() && starts[current + 1].ms <= clock.now_ms) ++current;
  const std::size_t index = starts[current].index;
  const std::size_t next = (index + 1) % starts_min.size();
  Shift shift;
  shift.start_ms = starts[current].ms;
  shift.end_ms = current + 1 < starts.size() ? starts[current + 1].ms : shift.start_ms + kDayMs;
  shift.name = starts_min.size() == 1 ? "the day from " + Clock(starts_min[index])
                                      : Clock(starts_min[index]) + "\u2013" + Clock(starts_min[next]);
  return shift;
}

std::pair<std::int64_t, std::int64_t> Today(const LineClock& clock) {
  const std::int64_t wall_now = clock.wall_of_utc(clock.now_ms);
  const std::int64_t midnight = wall_now - ((wall_now % kDayMs) + kDayMs) % kDayMs;
  // Each midnight is converted on its own, so a day on which the clocks change can last 23 or 25
  // hours.
  return {clock.utc_of_wall(midnight), clock.utc_of_wall(midnight + kDayMs)};
}

records::Window TodayWindow(const LineClock& clock) {
  const auto [start, end] = Today(clock);
  return Moments(start, end);
}

std::string_view BenchStateName(BenchState state) {
  switch (state) {
    case BenchState::kConnected:
      return "connected";
    case BenchState::kIdle:
      return "idle";
    case BenchState::kSilent:
      return "silent";
  }
  // Reached only by a value that is none of the enumerators.
  return "idle";
}

BenchState StateOf(std::int64_t last_event_ms, bool run_ended, std::int64_t now_ms, std::int64_t silent_after_ms) {
  // Silence is tested first, so a run that never got its end does not show as connected for good.
  // The limit itself still counts as heard from: with 600000 ms, an age of 600000 is not silent
  // and 600001 is.
  if (now_ms - last_event_ms > silent_after_ms) return BenchState::kSilent;
  return run_ended ? BenchState::kIdle : BenchState::kConnected;
}

std::string CauseText(const std::string& result, const std::string& test, const std::string& button,
                      const std::string& step) {
  // ReadFailures sums by this text, so failures that read alike are one cause, and a change of
  // wording changes the grouping. An incomplete run leaves out button and step even when they are
  // given.
  const std::string name = test.empty() ? "no test" : test;
  if (result == "incomplete") return name + ": Incomplete!";
  if (button.empty()) return name + ": FAIL";
  return name + ": \"" + button + "\" pressed out of turn at step \"" + step + "\"";
}

bool ReadBoard(RecordSource& source, const LineConfig& config, const LineClock& clock, Board* board,
               std::string* error) {
  board->now_ms = clock.now_ms;
  board->shift = CurrentShift(clock, config.shift_starts);
  std::map<std::string, Tile> tiles;
  const bool read = source.Select(
      [&](Dialect d) { return records::LatestRunsQuery(d, clock.now_ms - kBoardDays * kDayMs); },
      [&](const Columns& c) {
        // Only this query creates tiles; the yield and failure reads below add to those found
        // here, so it has to come first.
        Tile& t = tiles[c.Str(records::kLatestStation)];
        t.station = c.Str(records::kLatestStation);
        t.last_event_ms = c.Int(records::kLatestEnded);
        const bool ended = c.Opt(records::kLatestEndedBy).has_value();
        t.state = StateOf(t.last_event_ms, ended, clock.now_ms, config.silent_after_ms);
        t.serial = c.Str(records::kLatestSerial);
        // The stored result of a run still going on is not shown. A silent bench shows its stored
        // result even if its run was never ended.
        t.last_result = t.state == BenchState::kConnected ? "testing" : c.Str(records::kLatestResult);
        return true;
      },
      error);
  if (!read) return false;
  // A unit still on a bench after its first test passed has no result yet.
  RunFilter today;
  today.window = Moments(Today(clock).first);
  today.leave_out_unfinished = true;
  std::vector<records::YieldRow> yield;
  if (!source.Yield(records::YieldGroup::kStation, today, &yield, error)) return false;
  for (const records::YieldRow& row : yield) {
    const auto it = tiles.find(row.group);
    // The total row belongs to no bench, and a station without a tile has nowhere to show its
    // yield.
    if (row.total || it == tiles.end()) continue;
    it->second.units_today = row.units;
    it->second.first_pass_yield_today = records::Ratio(row.first_pass_units, row.units);
  }
  RunFilter shift;
  // The causes count from the start of the shift, while the yield above counts from midnight.
  shift.window = Moments(board->shift.start_ms);
  shift.leave_out_unfinished = true;
  const bool causes = ReadCauses(
      source, shift, true,
      [&](const std::string& station, const std::string&, Cause cause) {
        const auto it = tiles.find(station);
        // Takes the first kTopFailures rows that arrive for a station, so the row order of
        // FailuresQuery decides which causes are shown.
        if (it != tiles.end() && it->second.top_failures.size() < kTopFailures) {
          it->second.top_failures.push_back(std::move(cause));
        }
      },
      error);
  if (!causes) return false;
  // The map hands the tiles over sorted by station, so a bench keeps its place on the board
  // between refreshes.
  for (auto& [station, tile] : tiles) board->tiles.push_back(std::move(tile));
  return true;
}

bool ReadYield(RecordSource& source, const PageFilter& filter, const records::Window& hours, YieldFigures* out,
               std::string* error) {
  RunFilter runs;
  runs.window = filter.window;
  runs.station = filter.station;
  runs.leave_out_unfinished = true;
  if (!source.Yield(records::YieldGroup::kDay, runs, &out->by_day, error)) return false;
  if (!source.Yield(records::YieldGroup::kStation, runs, &out->by_station, error)) return false;
  RunFilter in_hours;
  // The hourly figures have a window of their own, independent of the page's, but keep its
  // station.
  in_hours.window = hours;
  in_hours.station = filter.station;
  in_hours.leave_out_unfinished = true;
  return source.Select([&](Dialect d) { return records::HourlyQuery(d, in_hours); },
                       [&](const Columns& c) {
                         out->hours.push_back(YieldFigures::Hour{c.Int(0), c.Int(1), c.Int(2)});
                         return true;
                       },
                       error);
}

bool ReadFailures(RecordSource& source, const PageFilter& filter, FailureFigures* out, std::string* error) {
  RunFilter runs;
  runs.window = filter.window;
  runs.station = filter.station;
  std::map<std::string, std::int64_t> causes;  // the line's, summed over the stations
  std::map<std::string, FailureFigures::Bench> benches;
  const bool read = ReadCauses(
      source, runs, true,
      [&](const std::string& station, const std::string& result, Cause cause) {
        FailureFigures::Bench& b = benches[station];
        b.station = station;
        (result == "incomplete" ? b.incomplete : b.failed) += cause.runs;
        (result == "incomplete" ? out->incomplete : out->failed) += cause.runs;
        causes[cause.text] += cause.runs;
      },
      error);
  if (!read) return false;
  out->pareto = ParetoOf(std::vector<std::pair<std::string, std::int64_t>>(causes.begin(), causes.end()));
  for (auto& [station, bench] : benches) out->by_station.push_back(std::move(bench));
  return true;
}

bool ReadCalibration(RecordSource& source, const LineConfig& config, const PageFilter& filter,
                     const std::optional<std::string>& only, CalibrationFigures* out, std::string* error) {
  for (const CalibrationValue& value : CalibrationValues()) {
    // A name that matches no value gives no chart and is not an error.
    if (only && value.name != *only) continue;
    ValueChart chart;
    if (!ReadChart(source, config, filter, value, &chart, error)) return false;
    out->charts.push_back(std::move(chart));
  }
  // The page's firmware is left out here, so the list still offers the other firmwares once one
  // has been chosen.
  RunFilter runs;
  runs.window = filter.window;
  runs.station = filter.station;
  return source.Select([&](Dialect d) { return records::SaveFirmwaresQuery(d, runs); },
                       [&](const Columns& c) {
                         out->firmwares.push_back(c.Int(0));
                         return true;
                       },
                       error);
}

bool ReadUnit(RecordSource& source, const std::string& serial, UnitFigures* out, std::string* error) {
  out->serial = serial;
  // Only the serial narrows the runs, with no window or station, so the unit's history covers the
  // whole record.
  RunFilter unit;
  unit.serial = serial;
  const bool runs = source.ForEachRun(
      unit, false,
      [&](const records::RunRow& row, const records::RunWidths&) {
        out->runs.push_back(row);
        return true;
      },
      error);
  if (!runs) return false;
  return source.ForEachUnitEvent(
      serial, {},
      [&](const records::EventRow& row) {
        out->events.push_back(row);
        // Replaced in the stored copy, so that a unit's events show the same data text from a
        // bench's file as from the server.
        out->events.back().data = WrittenData(row);
        return true;
      },
      error);
}

bool ReadBenches(RecordSource& source, std::vector<BenchRow>* out, std::string* error) {
  // Set while the query is being built, which is where the dialect becomes known, and read once
  // Select has returned.
  bool server = false;
  const bool read = source.Select(
      [&](Dialect d) {
        server = d == Dialect::kPostgres;
        // No lower bound in time, unlike the board: a bench that has long been quiet is still
        // listed.
        return records::LatestRunsQuery(d, std::nullopt);
      },
      [&](const Columns& c) {
        BenchRow row;
        row.station = c.Str(records::kLatestStation), row.tool_version = c.Str(records::kLatestToolVersion);
        row.last_event_ms = c.Int(records::kLatestEnded), row.last_serial = c.Str(records::kLatestSerial);
        row.last_result = c.Str(records::kLatestResult);
        out->push_back(std::move(row));
        return true;
      },
      error);
  // Returns a failed read as false, and ends here with true for a bench's own file, whose rows
  // keep set_aside as it began.
  if (!read || !server) return read;
  // On the server a bench without a row in the next query has a known count of zero, so zero is
  // filled in before the counts arrive.
  for (BenchRow& row : *out) row.set_aside = 0;
  return source.Select([](Dialect) { return records::SetAsideQuery(); },
                       [&](const Columns& c) {
                         // A station that has no run in the list above matches nothing, and its
                         // count is passed over.
                         for (BenchRow& row : *out) {
                           if (row.station != c.Str(0)) continue;
                           row.set_aside = c.Int(1);
                           row.set_aside_latest = c.Str(2);
                         }
                         return true;
                       },
                       error);
}

}  // namespace lineview
