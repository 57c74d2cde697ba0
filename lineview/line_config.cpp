/*
 * Turns the configuration's key and value pairs into a LineConfig. ReadLineConfig passes each pair
 * with a non-empty value to Apply, which picks the parser by the key and then either stores the
 * result and returns an empty string, or returns the reason and leaves the config as it was, so
 * the default stands. The parsers take a text whole or refuse it whole; no half-read list or
 * number gets through. The table of calibration values decides which limits keys exist, and the
 * functions share no other state.
 */
#include "lineview/line_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace lineview {

namespace {

constexpr std::string_view kLimitsPrefix = "line-limits-";
constexpr std::int64_t kMinuteMs = 60 * 1000;
// Seven days in minutes, 10080; the refusal text for line-silent-after spells that number out, so
// the two change together.
constexpr std::int64_t kMaxSilentMinutes = 7 * 24 * 60;
constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// Splits on white space as a stream does: leading, trailing and repeated blanks vanish, and a
// blank text gives no words.
std::vector<std::string> Words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The whole text must be the number. For "15m" from_chars stops at the m, end falls short and the
// result is nullopt; a blank, a leading plus or a value beyond 64 bits is refused too, while "08"
// reads as 8.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Writes *ok only when it parses a number, so the caller sets it to true first. "-" returns
// nullopt with *ok untouched; a bad text still returns a value, which means nothing until *ok is
// checked.
std::optional<double> Limit(std::string_view text, bool* ok) {
  if (text == "-") return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  *ok = ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);  // from_chars reads nan, inf
  return value;
}

// Whether a zone is one of this machine's, by the rule the calendar reads zones with: a plain name
// (no "..", not a path) of a file under the zone directory.
bool KnownZone(const std::string& name) {
  // An absolute name would replace the zone directory when the two paths are joined below, and
  // ".." could climb out of it.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  const char* dir = std::getenv("TZDIR");
  std::error_code ec;
  // With the error_code a missing or unreadable path counts as no zone instead of throwing.
  return std::filesystem::is_regular_file(std::filesystem::path(dir != nullptr ? dir : kZoneDir) / name, ec);
}

// One key into config; empty when it was right, else what is wrong.
std::string Apply(std::string_view key, const std::string& value, LineConfig* config) {
  // The comma stores the value and then returns the empty string that means success. The address,
  // the TLS paths and the networks are stored as written, with no check here.
  if (key == "line-listen") return config->listen = value, "";
  if (key == "line-tls-certificate") return config->tls_certificate = value, "";
  if (key == "line-tls-key") return config->tls_key = value, "";
  if (key == "line-allow") return config->allow = Words(value), "";
  if (key == "line-time-zone") {
    if (!KnownZone(value)) return "is not a time zone of this machine (a name such as Europe/Prague)";
    return config->time_zone = value, "";
  }
  if (key == "line-shifts") {
    const auto shifts = ParseShifts(value);
    if (!shifts) return "is not a list of shift starts such as 06:00 14:00 22:00";
    return config->shift_starts = *shifts, "";
  }
  if (key == "line-silent-after") {
    const auto minutes = Integer(value);
    if (!minutes || *minutes < 1 || *minutes > kMaxSilentMinutes) return "is not a number of minutes (1 to 10080)";
    return config->silent_after_ms = *minutes * kMinuteMs, "";
  }
  if (key == "line-baseline") {
    const std::vector<std::string> times = Words(value);
    std::optional<records::TimeArg> since, until;
    // Unless there are exactly two words both times stay empty, and the next check refuses them
    // together with times that do not parse.
    if (times.size() == 2) since = records::ParseTimeArg(times[0]), until = records::ParseTimeArg(times[1]);
    if (!since || !until) return "is not two times, the baseline's start and end";
    records::Window window{since, until};
    if (std::string problem = records::WindowProblem(window); !problem.empty()) return problem;
    return config->baseline = window, "";
  }
  if (key.starts_with(kLimitsPrefix)) {
    // "line-limits-handbrake_rest" leaves "handbrake_rest", which must match a name in the table
    // exactly.
    const std::string_view name = key.substr(kLimitsPrefix.size());
    if (FindCalibrationValue(name) == nullptr) return "is not the limits of a calibration value";
    const auto limits = ParseToleranceLimits(value);
    if (!limits) return "is not a lower and an upper limit (\"-\" for none), the lower below the upper";
    return config->limits[std::string(name)] = *limits, "";
  }
  return "is not a key the line view knows";
}

}  // namespace

// Built on the first call and kept until the program ends, so the pointers FindCalibrationValue
// returns stay valid. The names also become element ids on the calibration page, so they must stay
// distinct.
const std::vector<CalibrationValue>& CalibrationValues() {
  static const std::vector<CalibrationValue> values{
      {"intensity_sequential", "saved_intensity_sequential", "Sequential: intensity code"},
      {"sequential_up", "saved_sequential_up", "Sequential: up position"},
      {"sequential_down", "saved_sequential_down", "Sequential: down position"},
      {"intensity_handbrake", "saved_intensity_handbrake", "Handbrake: intensity code"},
      {"handbrake_rest", "saved_handbrake_rest", "Handbrake: rest"},
      {"handbrake_trigger", "saved_handbrake_trigger", "Handbrake: trigger"},
      {"handbrake_end", "saved_handbrake_end", "Handbrake: end"},
  };
  return values;
}

const CalibrationValue* FindCalibrationValue(std::string_view name) {
  for (const CalibrationValue& v : CalibrationValues()) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::optional<std::vector<int>> ParseShifts(std::string_view text) {
  std::vector<int> starts;
  for (const std::string& w : Words(text)) {
    if (w.size() != 5 || w[2] != ':') return std::nullopt;
    const auto hours = Integer(std::string_view(w).substr(0, 2));
    const auto minutes = Integer(std::string_view(w).substr(3, 2));
    // Integer accepts a minus sign, so "-1:30" passes the shape check above and is refused here.
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
    // "14:00" becomes 14 * 60 + 0 = 840.
    starts.push_back(static_cast<int>(*hours * 60 + *minutes));
  }
  // Once the list is known to be sorted, equal starts lie side by side, so adjacent_find catches
  // each duplicate. "22:00 06:00" is refused, not reordered.
  if (starts.empty() || !std::is_sorted(starts.begin(), starts.end()) ||
      std::adjacent_find(starts.begin(), starts.end()) != starts.end()) {
    return std::nullopt;
  }
  return starts;
}

std::optional<ToleranceLimits> ParseToleranceLimits(std::string_view text) {
  const std::vector<std::string> words = Words(text);
  if (words.size() != 2) return std::nullopt;
  bool lower_ok = true, upper_ok = true;
  ToleranceLimits limits{Limit(words[0], &lower_ok), Limit(words[1], &upper_ok)};
  // "- -" parses but sets no limit at all, so it is refused like a bad number.
  if (!lower_ok || !upper_ok || (!limits.lower && !limits.upper)) return std::nullopt;
  if (limits.lower && limits.upper && *limits.lower >= *limits.upper) return std::nullopt;
  return limits;
}

LineConfig ReadLineConfig(const std::map<std::string, std::string, std::less<>>& keys,
                          std::vector<std::string>* problems) {
  LineConfig config;
  for (const auto& [key, value] : keys) {
    if (value.empty()) continue;  // back to the default
    // The reasons are worded to follow the key, as in "line-shifts is not a list of shift starts
    // ...". The map is ordered, so problems come in the order of the keys, and problems must not
    // be null once one is found.
    if (std::string why = Apply(key, value, &config); !why.empty()) problems->push_back(key + " " + why + "; ignored");
  }
  return config;
}

}  // namespace lineview
