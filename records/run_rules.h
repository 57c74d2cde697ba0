#pragma once
// The rules hbcal-records reads the record by: run results by name, yield groups and figures,
// firmware words as the window shows them, the calendar day of a moment in a station's time zone
// and the moment of a station's wall-clock time, time windows, and CSV fields. Pure functions (the
// day cutter keeps what it has worked out), tested as tables of cases. A run's result and its unit
// are worked out by the stores themselves (record/run_facts.h).
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace records {

enum class RunResult { kPass, kFail, kIncomplete, kUntested };

// "pass", "fail", "incomplete", "untested"; the parse takes exactly those texts.
std::string_view RunResultName(RunResult result);
std::optional<RunResult> ParseRunResult(std::string_view name);

enum class YieldGroup { kDay, kStation, kOperator };
std::optional<YieldGroup> ParseYieldGroup(std::string_view name);

struct YieldRow {
  std::string group;      // the day (YYYY-MM-DD), the station or the operator; "total" for the sum
  std::int64_t runs = 0;  // tested runs in the group
  std::int64_t passed_runs = 0;
  std::int64_t units = 0;             // units whose first tested run is in the group
  std::int64_t passed_units = 0;      // of those, the ones that passed in any run (in any group)
  std::int64_t first_pass_units = 0;  // of those, the ones whose first tested run passed
  std::int64_t retests = 0;           // tested runs in the group that are not a unit's first
  bool total = false;                 // the sum of every group (a station may be called "total" too)
};
// part / whole, or nothing when whole is 0: there is nothing to compute a yield of.
std::optional<double> Ratio(std::int64_t part, std::int64_t whole);

// The firmware word as the window shows it: the major version (high byte), a dot, the minor (low
// byte) with at least two digits: 0x020C is "2.12", 0x0105 "1.05". A number that is no 16-bit word
// is shown as it is.
std::string FirmwareText(std::int64_t word);

// The UTC moment (ms) of a wall-clock time in a zone whose offset from UTC at a moment is
// offset_s(utc_seconds), in seconds east. wall_ms is the wall time's fields read as if they were UTC
// (timegm). As PostgreSQL reads `timestamp AT TIME ZONE`, so that the bench's file and the server
// agree: a wall time the clocks showed twice (set back) is its later moment, read with the offset
// after the change; one they skipped (set forward) is read with the offset before it. The offsets
// a day before and a day after are taken as the only ones near the time (clocks change at most once
// a day).
std::int64_t WallToUtc(std::int64_t wall_ms, const std::function<long(std::int64_t)>& offset_s);

// What comparing one chain's end in a bench's file with the server's copy finds.
enum class TailFinding {
  kNotInFile,  // the server holds a chain of the file's stations that the file does not
  kRewritten,  // at the last seq both hold, the file's event is not the server's
  kLostTail,   // the server holds events of the chain beyond the file's end
  kPending,    // the file holds events the server does not have yet: not a fault
};
std::string_view TailFindingName(TailFinding finding);  // "not_in_file", "rewritten", "lost_tail", "pending"
bool IsFault(TailFinding finding);
// The findings for one chain whose last seq is file_seq in the file and server_seq on the server
// (0 where it has none); same_at_common: both hold the same event (by hash) at the smaller of the
// two. None when both end at the same event.
std::vector<TailFinding> CompareTails(std::int64_t file_seq, std::int64_t server_seq, bool same_at_common);

// The moments whose calendar day a DayCutter gives: years 0001 to 9999 (as PostgreSQL writes them).
inline constexpr std::int64_t kFirstDayMs = -62135596800000;  // 0001-01-01T00:00Z
inline constexpr std::int64_t kLastDayMs = 253402300799999;   // 9999-12-31T23:59:59.999Z

// The calendar day (YYYY-MM-DD) in the given IANA zone at a UTC moment in milliseconds ("?" outside
// kFirstDayMs..kLastDayMs), and the inverse: the moment of a wall-clock time there (WallToUtc). An
// unknown zone counts as UTC. It keeps each zone's calendar for each UTC day it has looked at and the
// moments it has worked out, so that a run's day or a window's bound costs a lookup once known,
// whatever the order of the zones (clocks change at most once a day); not for use from more than one
// thread (it sets the process's TZ while it lives).
class DayCutter {
 public:
  DayCutter();
  ~DayCutter();
  DayCutter(const DayCutter&) = delete;
  DayCutter& operator=(const DayCutter&) = delete;
  std::string LocalDate(std::int64_t utc_ms, std::string_view zone);
  std::int64_t UtcOfWallTime(std::int64_t wall_ms, std::string_view zone);
  // The zone's offset from UTC at a moment, in seconds east.
  long OffsetSeconds(std::int64_t utc_ms, std::string_view zone);

 private:
  // A zone's calendar over one UTC day when its offset is the same all day: the local date until
  // the moment the local date changes (if it does that day), and the one after.
  struct Day {
    bool steady = false;  // false: the clocks change that day, each moment is looked up
    std::int64_t change_ms = 0;
    std::string before, after;
  };
  struct Zone {
    std::unordered_map<std::int64_t, Day> days;                   // by UTC day
    std::unordered_map<std::int64_t, std::int64_t> wall_moments;  // by wall-clock time
  };
  Zone& Find(std::string_view zone);
  void Load(const std::string& zone);
  long OffsetAt(std::int64_t utc_s, const std::string& zone);
  std::optional<std::string> saved_tz_;
  std::string loaded_zone_;
  bool loaded_ = false;
  std::map<std::string, Zone, std::less<>> zones_;
  std::pair<const std::string, Zone>* last_ = nullptr;  // the zone asked for last
};

// UTC as 2026-12-15T15:49:42.123Z.
std::string UtcTimeText(std::int64_t utc_ms);

// A time as the command line gives it: 2026-12-15, 2026-12-15T15:49, 2026-12-15T15:49:42 or with
// .mmm, then Z, an offset (+01:00, -0500, +01) or nothing. With Z or an offset it is one moment;
// without, a wall-clock time that each station reads on its own clock (its run's time zone).
struct TimeArg {
  std::int64_t ms = 0;  // the moment (UTC ms); for a wall-clock time, its fields read as if UTC
  bool wall_clock = false;
};
std::optional<TimeArg> ParseTimeArg(std::string_view text);
// A moment written as ParseTimeArg reads it, a time without Z or offset taken as UTC (the record's
// own texts, tests); nullopt for anything else.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// Runs that started at or after `since` and before `until`; either may be open.
struct Window {
  std::optional<TimeArg> since{};
  std::optional<TimeArg> until{};
};
// No zone's offset from UTC reaches a day: at any station a wall-clock time stands for a moment
// within this of its fields read as UTC.
inline constexpr std::int64_t kMaxZoneShiftMs = 24LL * 3600 * 1000;
// Why a window can hold no run at any station (it ends where or before it starts), or empty.
std::string WindowProblem(const Window& window);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF or starts or ends
// with a space; quotes inside doubled.
std::string CsvField(std::string_view text);
// A CSV field of text from the record, safe to open in a spreadsheet: text that a spreadsheet
// would run as a formula (it begins with =, +, -, @, a tab or a CR) gets a ' before it, then the
// field is quoted as CsvField quotes.
std::string CsvTextField(std::string_view text);

}  // namespace records
