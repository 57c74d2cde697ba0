#include "records/run_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unordered_map>

namespace records {

namespace {

constexpr std::int64_t kMsPerSecond = 1000;

struct ResultName {
  RunResult result;
  std::string_view name;
};
constexpr ResultName kResultNames[] = {{RunResult::kPass, "pass"},
                                       {RunResult::kFail, "fail"},
                                       {RunResult::kIncomplete, "incomplete"},
                                       {RunResult::kUntested, "untested"}};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string_view RunResultName(RunResult result) {
  for (const auto& entry : kResultNames) {
    if (entry.result == result) return entry.name;
  }
  return "untested";
}

std::optional<RunResult> ParseRunResult(std::string_view name) {
  for (const auto& entry : kResultNames) {
    if (entry.name == name) return entry.result;
  }
  return std::nullopt;
}

RunResult ResultOfTest(std::string_view test, std::string_view outcome) {
  if (outcome == "pass") return test == "handbrake" ? RunResult::kPass : RunResult::kIncomplete;
  if (outcome == "incomplete") return RunResult::kIncomplete;
  return RunResult::kFail;
}

std::optional<YieldGroup> ParseYieldGroup(std::string_view name) {
  if (name == "day") return YieldGroup::kDay;
  if (name == "station") return YieldGroup::kStation;
  if (name == "operator") return YieldGroup::kOperator;
  return std::nullopt;
}

double Ratio(int part, int whole) { return whole == 0 ? 0.0 : static_cast<double>(part) / whole; }

std::vector<YieldRow> ComputeYield(const std::vector<RunSummary>& runs, YieldGroup by) {
  std::vector<const RunSummary*> tested;
  for (const auto& run : runs) {
    if (run.result != RunResult::kUntested) tested.push_back(&run);
  }
  std::sort(tested.begin(), tested.end(), [](const RunSummary* a, const RunSummary* b) {
    return a->started_ms != b->started_ms ? a->started_ms < b->started_ms : a->run_id < b->run_id;
  });
  struct Unit {
    const RunSummary* first = nullptr;
    bool passed = false;
  };
  std::unordered_map<std::string, Unit> units;
  units.reserve(tested.size());
  std::vector<const Unit*> unit_of;  // each tested run's unit, by the same index
  unit_of.reserve(tested.size());
  const auto unit_key = [](const RunSummary& run) { return run.serial ? "s:" + *run.serial : "r:" + run.run_id; };
  for (const RunSummary* run : tested) {
    Unit& unit = units[unit_key(*run)];
    if (unit.first == nullptr) unit.first = run;
    unit.passed = unit.passed || run->result == RunResult::kPass;
    unit_of.push_back(&unit);
  }
  DayCutter days;
  std::map<std::string, YieldRow> rows;
  YieldRow total{"total"};
  for (std::size_t i = 0; i < tested.size(); ++i) {
    const RunSummary* run = tested[i];
    const std::string group = by == YieldGroup::kDay       ? days.LocalDate(run->started_ms, run->time_zone)
                              : by == YieldGroup::kStation ? run->station
                                                           : run->operator_name;
    for (YieldRow* row : {&rows[group], &total}) {
      const bool pass = run->result == RunResult::kPass;
      const Unit& unit = *unit_of[i];
      ++row->runs;
      row->passed_runs += pass;
      if (unit.first == run) {
        ++row->units;
        row->first_pass_units += pass;
        row->passed_units += unit.passed;
      } else {
        ++row->retests;
      }
    }
  }
  std::vector<YieldRow> out;
  for (auto& [group, row] : rows) {
    row.group = group;
    out.push_back(row);
  }
  out.push_back(total);
  return out;
}

DayCutter::DayCutter() {
  if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
}

DayCutter::~DayCutter() {
  if (!loaded_) return;
  if (saved_tz_) {
    setenv("TZ", saved_tz_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string DayCutter::LocalDate(std::int64_t utc_ms, const std::string& zone) {
  if (!loaded_ || zone != loaded_zone_) {
    // A name glibc cannot find would be read as a POSIX rule; ":" makes it a file name only, and
    // a missing file is UTC.
    const bool plain = !zone.empty() && zone.find("..") == std::string::npos && zone.front() != '/';
    setenv("TZ", plain ? (":" + zone).c_str() : ":UTC", 1);
    tzset();
    loaded_zone_ = zone;
    loaded_ = true;
  }
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(utc_ms, kMsPerSecond));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

std::string UtcTimeText(std::int64_t utc_ms) {
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(utc_ms, kMsPerSecond));
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "?";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(utc_ms - FloorDiv(utc_ms, kMsPerSecond) * kMsPerSecond));
  return text;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const std::string s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0, used = 0;
  const char* p = s.c_str();
  if (std::sscanf(p, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10) return std::nullopt;
  if (s.size() > 10) {
    int more = 0;
    if (std::sscanf(p + 10, "T%2d:%2d%n", &hour, &minute, &more) != 2 || more != 6) return std::nullopt;
    used += more;
    if (s.size() > static_cast<std::size_t>(used)) {
      if (std::sscanf(p + used, ":%2d%n", &second, &more) != 1 || more != 3) return std::nullopt;
      used += more;
    }
    if (s.size() > static_cast<std::size_t>(used)) {
      if (std::sscanf(p + used, ".%3d%n", &milli, &more) != 1 || more != 4) return std::nullopt;
      used += more;
    }
  }
  if (s.size() != static_cast<std::size_t>(used) || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0 || milli < 0) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t seconds = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 2026-02-30 and the like
  return static_cast<std::int64_t>(seconds) * kMsPerSecond + milli;
}

std::string CsvField(std::string_view text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace records
