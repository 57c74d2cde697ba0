/*
 * Converts between the record's values and the text people type and read: result names, firmware
 * words, times, calendar days and CSV fields. A time argument passes through one ArgReader, which
 * ReadTimeFields and then ReadTimeZoneMark advance, before FieldsAsUtc checks the fields and turns
 * them into seconds. DayCutter gets a zone's offsets from the C library by setting the process's
 * TZ, so each lookup goes through Load first, and the destructor puts the earlier TZ back. What it
 * works out is kept per zone, by UTC day and by wall-clock time.
 */
#include "records/run_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace records {

namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kMaxOffsetHours = 23;

struct ResultName {
  RunResult result;
  std::string_view name;
};
constexpr ResultName kResultNames[] = {{RunResult::kPass, "pass"},
                                       {RunResult::kFail, "fail"},
                                       {RunResult::kIncomplete, "incomplete"},
                                       {RunResult::kUntested, "untested"}};

// Rounds towards minus infinity, where C++ division rounds towards zero: FloorDiv(-1, 1000) is -1,
// not 0, so moments before 1970 fall in the right second and day.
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

std::optional<YieldGroup> ParseYieldGroup(std::string_view name) {
  if (name == "day") return YieldGroup::kDay;
  if (name == "station") return YieldGroup::kStation;
  if (name == "operator") return YieldGroup::kOperator;
  return std::nullopt;
}

std::optional<double> Ratio(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

std::string FirmwareText(std::int64_t word) {
  constexpr std::int64_t kLargestWord = 0xFFFF;
  if (word < 0 || word > kLargestWord) return std::to_string(word);
  char text[16];
  // The largest word, 0xFFFF, gives "255.255", which fits the buffer with room to spare.
  std::snprintf(text, sizeof text, "%d.%.2d", static_cast<int>(word >> 8), static_cast<int>(word & 0xFF));
  return text;
}

std::string_view TailFindingName(TailFinding finding) {
  switch (finding) {
    case TailFinding::kNotInFile:
      return "not_in_file";
    case TailFinding::kRewritten:
      return "rewritten";
    case TailFinding::kLostTail:
      return "lost_tail";
    case TailFinding::kPending:
      break;
  }
  return "pending";
}

bool IsFault(TailFinding finding) { return finding != TailFinding::kPending; }

std::vector<TailFinding> CompareTails(std::int64_t file_seq, std::int64_t server_seq, bool same_at_common) {
  // When either side has no event there is nothing in common to compare, so both early returns
  // leave same_at_common unread.
  if (file_seq <= 0) return server_seq > 0 ? std::vector{TailFinding::kNotInFile} : std::vector<TailFinding>{};
  if (server_seq <= 0) return {TailFinding::kPending};
  std::vector<TailFinding> findings;
  // Two findings can come together: file at 7, server at 9 and different events at 7 give
  // kRewritten, then kLostTail.
  if (!same_at_common) findings.push_back(TailFinding::kRewritten);
  if (server_seq > file_seq) findings.push_back(TailFinding::kLostTail);
  if (file_seq > server_seq) findings.push_back(TailFinding::kPending);
  return findings;
}

DayCutter::DayCutter() {
  // Copied, because a later setenv may invalidate the pointer getenv returns. An unset TZ leaves
  // saved_tz_ empty, which the destructor tells apart from a TZ set to "".
  if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
}

DayCutter::~DayCutter() {
  // A cutter that never loaded a zone has not changed TZ and must not write it back.
  if (!loaded_) return;
  if (saved_tz_) {
    setenv("TZ", saved_tz_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void DayCutter::Load(const std::string& zone) {
  // A name glibc cannot find would be read as a POSIX rule; ":" makes it a file name only, and
  // a missing file is UTC. Another cutter of the process may have set TZ since.
  const bool plain = !zone.empty() && zone.find("..") == std::string::npos && zone.front() != '/';
  // An empty name, an absolute path or one with ".." is read as UTC, so a name from the record
  // cannot lead out of the zone directory.
  const std::string tz = plain ? ":" + zone : ":UTC";
  const char* now = std::getenv("TZ");
  if (loaded_ && zone == loaded_zone_ && now != nullptr && tz == now) return;
  setenv("TZ", tz.c_str(), 1);
  // localtime_r is not required to look at TZ itself, so a changed value counts only after tzset.
  tzset();
  loaded_zone_ = zone;
  loaded_ = true;
}

long DayCutter::OffsetSeconds(std::int64_t utc_ms, std::string_view zone) {
  // Rounds down below zero as FloorDiv does: -1 ms gives -(1000 / 1000) = -1 s, and -1000 ms gives
  // -(1999 / 1000) = -1 s too.
  return OffsetAt(utc_ms >= 0 ? utc_ms / 1000 : -((-utc_ms + 999) / 1000), std::string(zone));
}

long DayCutter::OffsetAt(std::int64_t utc_s, const std::string& zone) {
  Load(zone);
  const std::time_t seconds = static_cast<std::time_t>(utc_s);
  std::tm local{};
  return localtime_r(&seconds, &local) == nullptr ? 0L : local.tm_gmtoff;
}

DayCutter::Zone& DayCutter::Find(std::string_view zone) {
  // Entries of zones_ are never erased and a std::map does not move its nodes, so last_ and the
  // references handed out stay valid as zones are added.
  if (last_ == nullptr || last_->first != zone) {
    auto at = zones_.find(zone);
    if (at == zones_.end()) at = zones_.emplace(std::string(zone), Zone{}).first;
    last_ = &*at;
  }
  return last_->second;
}

namespace {
// The date of a moment's fields read as UTC seconds.
std::string DateText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return "?";
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
  return text;
}
}  // namespace

std::string DayCutter::LocalDate(std::int64_t utc_ms, std::string_view zone_name) {
  if (utc_ms < kFirstDayMs || utc_ms > kLastDayMs) return "?";
  Zone& zone = Find(zone_name);
  // Find has just set last_, so this is the map's own key and outlives the call.
  const std::string& name = last_->first;
  const std::int64_t seconds = FloorDiv(utc_ms, kMsPerSecond);
  const std::int64_t day = FloorDiv(seconds, kSecondsPerDay);
  auto [at, fresh] = zone.days.try_emplace(day);
  Day& d = at->second;
  if (fresh) {
    const std::int64_t start = day * kSecondsPerDay;
    const long offset = OffsetAt(start, name);
    // Equal offsets at the day's first and last second are taken to mean no change between them,
    // which holds while clocks change at most once a day.
    d.steady = offset == OffsetAt(start + kSecondsPerDay - 1, name);
    if (d.steady) {
      // The local midnight after the day's start, as a UTC moment.
      const std::int64_t next_midnight = (FloorDiv(start + offset, kSecondsPerDay) + 1) * kSecondsPerDay - offset;
      // With offset 3600 and start 0, the next midnight is 86400 - 3600 = 82800, or 23:00 UTC:
      // before is 1970-01-01 and after 1970-01-02. With offset 0 it is the end of the UTC day, so
      // after is not used.
      d.change_ms = next_midnight * kMsPerSecond;
      d.before = DateText(start + offset);
      d.after = DateText(next_midnight + offset);
    }
  }
  if (d.steady) return utc_ms < d.change_ms ? d.before : d.after;
  // On a day the clocks change, the date comes from the offset at this very moment; only the
  // finding that the day is not steady is kept.
  return DateText(seconds + OffsetAt(seconds, name));
}

std::int64_t DayCutter::UtcOfWallTime(std::int64_t wall_ms, std::string_view zone_name) {
  Zone& zone = Find(zone_name);
  const std::string& name = last_->first;
  auto [at, fresh] = zone.wall_moments.try_emplace(wall_ms);
  // The iterator stays valid during the call, since OffsetAt changes TZ and the loaded zone but
  // none of the cached maps.
  if (fresh) at->second = WallToUtc(wall_ms, [this, &name](std::int64_t utc_s) { return OffsetAt(utc_s, name); });
  return at->second;
}

std::int64_t WallToUtc(std::int64_t wall_ms, const std::function<long(std::int64_t)>& offset_s) {
  const std::int64_t wall = FloorDiv(wall_ms, kMsPerSecond);
  // The remainder is 0 to 999 even before 1970: -1 ms is second -1 and milli 999.
  const std::int64_t milli = wall_ms - wall * kMsPerSecond;
  const long before = offset_s(wall - kSecondsPerDay), after = offset_s(wall + kSecondsPerDay);
  // The offset after a change when the wall time is read so (it was shown once after the change, or
  // twice, and this is the later); else the offset before it (not yet changed, or skipped).
  const std::int64_t later = wall - after;
  // Clocks going from +1 h to +2 h at 01:00 UTC skip wall time 02:30: later is 00:30 UTC, where
  // the offset is still +1 h and the clock reads 01:30, so the offset before gives 01:30 UTC.
  // Going back from +2 h to +1 h at 01:00 UTC, 02:30 is shown twice: later is 01:30 UTC, which
  // does read 02:30 and is taken.
  const std::int64_t utc = later + offset_s(later) == wall ? later : wall - before;
  return utc * kMsPerSecond + milli;
}

std::string UtcTimeText(std::int64_t utc_ms) {
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(utc_ms, kMsPerSecond));
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "?";
  char text[96];
  // Seconds and milliseconds are both floored, so -1 ms prints as 1969-12-31T23:59:59.999Z.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(utc_ms - FloorDiv(utc_ms, kMsPerSecond) * kMsPerSecond));
  return text;
}

namespace {

// Reads a time argument from the left.
class ArgReader {
 public:
  explicit ArgReader(std::string_view text) : text_(text) {}
  // Takes c when it comes next.
  bool Literal(char c) {
    // A miss moves nothing, so callers can try one optional character after another.
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Takes exactly `digits` decimal digits.
  bool Number(int digits, int& out) {
    // at_ never passes the end, so the subtraction cannot wrap. A non-digit midway leaves at_
    // advanced; callers must give up on false, not try another reading.
    if (text_.size() - at_ < static_cast<std::size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i, ++at_) {
      if (text_[at_] < '0' || text_[at_] > '9') return false;
      out = out * 10 + (text_[at_] - '0');
    }
    return true;
  }
  bool AtEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The date and time of day a time argument writes out; what it leaves out is 0.
struct TimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
};

// 2026-12-15, then T14:30, :05 and .250 as far as they are given.
bool ReadTimeFields(ArgReader& reader, TimeFields& f) {
  if (!reader.Number(4, f.year) || !reader.Literal('-') || !reader.Number(2, f.month) || !reader.Literal('-') ||
      !reader.Number(2, f.day)) {
    return false;
  }
  // Without a T the rest is left to ReadTimeZoneMark, so 2026-12-15+01 is midnight at that offset.
  if (!reader.Literal('T')) return true;
  if (!reader.Number(2, f.hour) || !reader.Literal(':') || !reader.Number(2, f.minute)) return false;
  if (!reader.Literal(':')) return true;
  if (!reader.Number(2, f.second)) return false;
  // A dot needs exactly three digits after it: .250 is read, .25 is refused.
  return !reader.Literal('.') || reader.Number(3, f.milli);
}

// What follows the time: Z, an offset (+01:00, -0500, +01), or nothing (a wall-clock time).
struct TimeZoneMark {
  bool wall_clock = true;
  long offset_s = 0;  // east of UTC
};
std::optional<TimeZoneMark> ReadTimeZoneMark(ArgReader& reader) {
  if (reader.Literal('Z')) return TimeZoneMark{false, 0};
  const bool west = reader.Literal('-');
  // Neither Z nor a sign takes nothing and passes as a wall-clock time; ParseTimeArg refuses stray
  // text by its AtEnd check.
  if (!west && !reader.Literal('+')) return TimeZoneMark{};
  int hours = 0, minutes = 0;
  if (!reader.Number(2, hours)) return std::nullopt;
  // Anything after the hours must be two digits of minutes, so "+01:" is refused.
  if (!reader.AtEnd()) {
    reader.Literal(':');  // +01:00 and +0100 alike
    if (!reader.Number(2, minutes)) return std::nullopt;
  }
  if (hours > kMaxOffsetHours || minutes > 59) return std::nullopt;
  return TimeZoneMark{false, (west ? -1 : 1) * (hours * 3600L + minutes * 60L)};
}

// The fields read as UTC, in seconds; nullopt when one is out of its range.
std::optional<std::int64_t> FieldsAsUtc(const TimeFields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // timegm normalises tm in place: 30 February 2026 becomes 2 March, so tm_mday is 2 and no longer
  // the day given.
  const std::time_t seconds = timegm(&tm);
  if (tm.tm_mday != f.day) return std::nullopt;  // 2026-02-30 and the like
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::optional<TimeArg> ParseTimeArg(std::string_view text) {
  ArgReader reader(text);
  TimeFields fields;
  if (!ReadTimeFields(reader, fields)) return std::nullopt;
  const std::optional<TimeZoneMark> zone = ReadTimeZoneMark(reader);
  if (!zone || !reader.AtEnd()) return std::nullopt;
  const std::optional<std::int64_t> seconds = FieldsAsUtc(fields);
  if (!seconds) return std::nullopt;
  TimeArg time;
  time.wall_clock = zone->wall_clock;
  // An offset east is subtracted: 15:00+01:00 is 14:00 UTC. A wall-clock time has offset 0, so its
  // fields stay as written.
  time.ms = (*seconds - zone->offset_s) * kMsPerSecond + fields.milli;
  return time;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  const auto time = ParseTimeArg(text);
  return time ? std::optional<std::int64_t>(time->ms) : std::nullopt;
}

std::string WindowProblem(const Window& window) {
  if (!window.since || !window.until) return {};
  const TimeArg& since = *window.since;
  const TimeArg& until = *window.until;
  // Of one kind, the two compare as they are; a wall-clock time and a moment only when no station's
  // zone could put the one after the other.
  const std::int64_t slack = since.wall_clock == until.wall_clock ? 0 : kMaxZoneShiftMs;
  // Equal bounds of one kind are a problem, as until is exclusive. Bounds of different kinds are
  // one only when until lies a full day or more before since.
  if (until.ms + slack > since.ms) return {};
  return "the window ends before it starts: --until must be after --since";
}

std::string CsvField(std::string_view text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // The text a "b" comes out as "a ""b""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CsvTextField(std::string_view text) {
  constexpr std::string_view kFormulaStarts = "=+-@\t\r";
  // The empty test must come first, since front() needs a character. The ' goes in before quoting,
  // so =A1,B1 becomes "'=A1,B1" with the quotes around both.
  if (text.empty() || kFormulaStarts.find(text.front()) == std::string_view::npos) return CsvField(text);
  return CsvField("'" + std::string(text));
}

}  // namespace records
