#pragma once
// What a line's configuration says to its line view: the "line-..." keys of hbcal.conf, read into
// values with each bad one named and left at its default.
//
//   line-listen = 127.0.0.1:8470          where serve listens (--listen wins)
//   line-tls-certificate = /etc/hbcal/line.crt
//   line-tls-key = /etc/hbcal/line.key    both, to serve over TLS
//   line-allow = 10.20.0.0/16 192.168.7.0/24   the client networks that may read it
//   line-time-zone = Europe/Prague        the line's days and shifts; default the machine's
//   line-shifts = 06:00 14:00 22:00       the shifts' starts; default one shift, the day
//   line-silent-after = 15                minutes without an event before a bench is silent
//   line-limits-handbrake_rest = 10 40    a calibration value's lower and upper tolerance
//                                         limits ("-" for none)
//   line-baseline = 2026-11-02 2026-11-09 the period whose saves set the control limits
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lineview/stats.h"
#include "records/run_rules.h"

namespace lineview {

// A calibration value a save writes: its name in URLs and the configuration, the runs' column and
// how a person reads it.
struct CalibrationValue {
  std::string_view name;
  std::string_view column;
  std::string_view label;
};
const std::vector<CalibrationValue>& CalibrationValues();
const CalibrationValue* FindCalibrationValue(std::string_view name);

struct LineConfig {
  std::string listen = "127.0.0.1:8470";
  std::string tls_certificate, tls_key;
  std::vector<std::string> allow;   // client networks, as written
  std::string time_zone;            // empty: the machine's own
  std::vector<int> shift_starts{0}; // minutes after midnight, ascending
  std::int64_t silent_after_ms = 15 * 60 * 1000;
  std::map<std::string, ToleranceLimits, std::less<>> limits;  // by the value's name
  std::optional<records::Window> baseline;
};

// Reads the keys (as record::Settings::line holds them); each wrong one adds "KEY: what is wrong"
// to problems and keeps its default.
LineConfig ReadLineConfig(const std::map<std::string, std::string, std::less<>>& keys,
                          std::vector<std::string>* problems);

// "06:00 14:00 22:00" as minutes after midnight, ascending and distinct; nullopt when it is not.
std::optional<std::vector<int>> ParseShifts(std::string_view text);
// "10 40", "- 40", "10 -": the lower and upper limits; nullopt when it is not that, or lower >= upper.
std::optional<ToleranceLimits> ParseToleranceLimits(std::string_view text);

}  // namespace lineview
