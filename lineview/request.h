#pragma once
// What a request to the line view asks for, read from its method and raw target ("/path?query"):
// the page or its figures as JSON (under /api/), the window of runs, the station, the firmware and
// calibration value, the unit's serial or the static file. A pure parser: a request it refuses gets
// a 4xx status and a short plain-text reason naming what is wrong (the parameter, the page).
//
//   /                   the board                /api/board
//   /yield?...          yield                    /api/yield?...
//   /failures?...       failures                 /api/failures?...
//   /calibration?...    calibration values       /api/calibration?...
//   /unit/SERIAL        one unit's history       /api/unit/SERIAL
//   /benches            the benches              /api/benches
//   /static/NAME        the view's own files (NAME of a-z 0-9 . _ -, no "..")
//
// Parameters: since, until (times as the command line reads them, records::ParseTimeArg) and station
// on /yield, /failures and /calibration; /calibration also takes firmware (as the window shows it,
// "2.12") and value (a calibration value's name). Each at most once; an empty value (as a form sends
// an empty field) is no value. In the query '+' is a space and %XX a byte; no value holds a control
// character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/run_rules.h"

namespace lineview {

enum class Page { kBoard, kYield, kFailures, kCalibration, kUnit, kBenches, kStatic };

struct PageRequest {
  Page page = Page::kBoard;
  bool api = false;                         // the page's figures as JSON
  records::Window window{};                 // since, until
  std::optional<std::string> station{};     // a station's name
  std::optional<std::uint16_t> firmware{};  // the firmware word: major version high byte, minor low
  std::optional<std::string> value{};       // a calibration value's name ([a-z_]+); the page knows which exist
  std::string serial;                       // kUnit: the unit's serial, percent-decoded (any bytes but controls)
  std::string file;                         // kStatic: the file's name
};

struct RequestError {
  int status = 400;    // 400, 404, 405 or 414
  std::string reason;  // short, plain text
};

using ParsedRequest = std::variant<PageRequest, RequestError>;

inline constexpr std::size_t kMaxTargetBytes = 8192;  // longer: 414
inline constexpr std::size_t kMaxSerialBytes = 64;
inline constexpr std::size_t kMaxStationBytes = 128;  // as the record's station names
inline constexpr std::size_t kMaxValueNameBytes = 40;
inline constexpr std::size_t kMaxStaticNameBytes = 100;

// GET and HEAD only (HEAD asks for the same page).
ParsedRequest ParseRequest(std::string_view method, std::string_view target);

// The target that asks for `request`, parameters in a fixed order, times in UTC with milliseconds
// (a moment with Z, a wall-clock time without), everything but unreserved characters
// percent-encoded: for links between pages. ParseRequest reads it back as `request`.
std::string RequestTarget(const PageRequest& request);

// %XX to the byte (either case of hex digits), '+' to a space when plus_is_space; nothing when a %
// is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string PercentEncode(std::string_view text);
// The firmware word from the text records::FirmwareText writes for it ("2.12" is 0x020C), only that text.
std::optional<std::uint16_t> ParseFirmware(std::string_view text);

}  // namespace lineview
