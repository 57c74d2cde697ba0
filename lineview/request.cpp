/*
 * Turns an HTTP method and request target into a PageRequest or an error with its status, and
 * writes a PageRequest back as a target. ParseRequest cuts the target at its first '?', has
 * ReadPath settle the page and the name after it, then lets ReadQuery fill in the same request,
 * since which parameters are accepted depends on the page. The two tables of names serve both
 * directions, so parsing and writing share one spelling. The first problem found ends the parse.
 * No state is kept between calls.
 */
#include "lineview/request.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lineview {
namespace {

// A page's name in its path: "/yield", "/api/yield"; the board is "/" and "/api/board".
struct PageName {
  Page page;
  std::string_view name;
};
// Searched by page in NameOf and by name in PageNamed, so a page missing here could neither be
// reached nor written.
constexpr PageName kPageNames[] = {{Page::kBoard, "board"},       {Page::kYield, "yield"},
                                   {Page::kFailures, "failures"}, {Page::kCalibration, "calibration"},
                                   {Page::kUnit, "unit"},         {Page::kBenches, "benches"},
                                   {Page::kStatic, "static"}};
constexpr std::string_view kApiPrefix = "/api/";

// The query's parameters, in the order RequestTarget writes them.
enum class Parameter { kSince, kUntil, kStation, kFirmware, kValue };
// The entries must stand in the order of Parameter: RequestTarget indexes this table with the
// enum's value, and ReadQuery uses an entry's position as its slot in seen.
constexpr std::pair<Parameter, std::string_view> kParameterNames[] = {{Parameter::kSince, "since"},
                                                                      {Parameter::kUntil, "until"},
                                                                      {Parameter::kStation, "station"},
                                                                      {Parameter::kFirmware, "firmware"},
                                                                      {Parameter::kValue, "value"}};
constexpr std::size_t kParameterCount = std::size(kParameterNames);
constexpr std::size_t kMaxEchoedNameBytes = 40;  // an unknown parameter's name is shown when short and printable

std::string_view NameOf(Page page) {
  for (const auto& p : kPageNames) {
    if (p.page == page) return p.name;
  }
  return {};
}

// Exact and case-sensitive: "Yield" finds nothing, and neither does the empty name left by
// "/api/".
std::optional<Page> PageNamed(std::string_view name) {
  for (const auto& p : kPageNames) {
    if (p.name == name) return p.page;
  }
  return std::nullopt;
}

// The window and station narrow three pages, firmware and value calibration alone. For the board,
// a unit, the benches and static files the answer is false throughout, so any parameter there is
// refused as unknown.
bool Takes(Page page, Parameter parameter) {
  const bool windowed = page == Page::kYield || page == Page::kFailures || page == Page::kCalibration;
  switch (parameter) {
    case Parameter::kSince:
    case Parameter::kUntil:
    case Parameter::kStation:
      return windowed;
    case Parameter::kFirmware:
    case Parameter::kValue:
      return page == Page::kCalibration;
  }
  return false;
}

RequestError Error(int status, std::string reason) { return RequestError{status, std::move(reason)}; }
RequestError NotFound() { return Error(404, "no such page"); }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
// below 0x20 and be taken for a control character.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
bool HasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControl); }

bool IsStaticNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
bool IsStaticName(std::string_view name) {
  // With no '/' among the characters and no "..", a name can't step into another directory.
  // Capitals are refused too.
  return !name.empty() && name.size() <= kMaxStaticNameBytes &&
         std::all_of(name.begin(), name.end(), IsStaticNameChar) && name.find("..") == std::string_view::npos;
}

bool IsValueName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxValueNameBytes &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A parameter's name as a reason may show it: printable ASCII and short, else not at all.
std::string Shown(std::string_view name) {
  // Bytes from 0x80 up fail whether char is signed (negative, so not above the space) or unsigned
  // (above 0x7F).
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
  return printable && !name.empty() && name.size() <= kMaxEchoedNameBytes ? ": " + std::string(name) : std::string();
}

std::variant<PageRequest, RequestError> ReadPath(std::string_view path) {
  PageRequest request;
  // Relies on ParseRequest having checked the leading '/'; on an empty path substr would throw.
  std::string_view rest = path.substr(1);  // the path starts with '/'
  if (path.starts_with(kApiPrefix)) {
    request.api = true;
    rest = path.substr(kApiPrefix.size());
  } else if (rest.empty()) {
    return request;  // the board
  }
  const std::size_t slash = rest.find('/');
  const auto page = PageNamed(rest.substr(0, slash));
  // The board has one address for each form, "/" and "/api/board", so "/board" is not found.
  // Static files have no JSON form, so "/api/static/..." isn't either.
  if (!page || (*page == Page::kBoard && !request.api) || (*page == Page::kStatic && request.api)) return NotFound();
  request.page = *page;
  const bool named = *page == Page::kUnit || *page == Page::kStatic;  // takes a name after its path
  // A slash must be there exactly when the page takes a name: "/unit" and "/yield/" both end here,
  // while "/unit/" passes and is stopped by the empty segment below.
  if (named != (slash != std::string_view::npos)) return NotFound();
  if (!named) return request;

  const std::string_view segment = rest.substr(slash + 1);
  if (segment.empty() || segment.find('/') != std::string_view::npos) return NotFound();
  if (*page == Page::kStatic) {
    if (!IsStaticName(segment)) return Error(404, "no such file");
    request.file = segment;
    return request;
  }
  // Decoded only after the path was split, so a serial may itself hold a slash: "/unit/A%2FB"
  // gives "A/B". A '+' stays a plus, as it means a space only in a query. The length and control
  // checks come afterwards because they must see the decoded bytes.
  auto serial = PercentDecode(segment, false);
  if (!serial) return Error(400, "serial: malformed percent-encoding");
  if (serial->size() > kMaxSerialBytes) return Error(400, "serial: longer than 64 bytes");
  if (HasControl(*serial)) return Error(400, "serial: holds a control character");
  request.serial = std::move(*serial);
  return request;
}

std::optional<RequestError> ReadTime(std::string_view name, std::string_view text,
                                     std::optional<records::TimeArg>& into) {
  const auto time = records::ParseTimeArg(text);
  if (!time) {
    return Error(400, std::string(name) + ": not a time (2026-12-15 or 2026-12-15T15:49, with Z or an offset or not)");
  }
  // Both ends are included. The target is written only after this check, so a refused time leaves
  // it unset.
  if (time->ms < records::kFirstDayMs || time->ms > records::kLastDayMs) {
    return Error(400, std::string(name) + ": outside the years 0001 to 9999");
  }
  into = time;
  return std::nullopt;
}

// One parameter's non-empty value, without control characters.
std::optional<RequestError> ReadValue(Parameter parameter, std::string&& text, PageRequest& request) {
  switch (parameter) {
    case Parameter::kSince:
      return ReadTime("since", text, request.window.since);
    case Parameter::kUntil:
      return ReadTime("until", text, request.window.until);
    case Parameter::kStation:
      if (text.size() > kMaxStationBytes) return Error(400, "station: longer than 128 bytes");
      request.station = std::move(text);
      return std::nullopt;
    case Parameter::kFirmware:
      request.firmware = ParseFirmware(text);
      if (!request.firmware) return Error(400, "firmware: not a version as the window shows it (2.12)");
      return std::nullopt;
    case Parameter::kValue:
      if (!IsValueName(text)) return Error(400, "value: not a calibration value's name (a-z and _, up to 40)");
      request.value = std::move(text);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RequestError> ReadQuery(std::string_view query, PageRequest& request) {
  // One flag for each entry of kParameterNames, set once the parameter is recognised, even if its
  // value turns out empty: "station=&station=x" is refused as a repeat.
  std::array<bool, kParameterCount> seen{};
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // After the last '&' the rest is empty and the loop would simply end, so a trailing '&' has to
    // be caught here. A bare "?" never enters the loop and is accepted as no parameters.
    if (amp != std::string_view::npos && query.empty()) return Error(400, "malformed query: ends with &");
    if (pair.empty()) return Error(400, "malformed query: an empty parameter");

    const std::size_t eq = pair.find('=');
    // When there is no '=', eq is npos and the whole pair is taken as the name; the missing value
    // is reported further down, once the name is known to be good.
    const auto name = PercentDecode(pair.substr(0, eq), true);
    if (!name) return Error(400, "malformed percent-encoding in a parameter's name");
    const auto known = std::find_if(std::begin(kParameterNames), std::end(kParameterNames),
                                    [&](const auto& p) { return p.second == *name; });
    if (known == std::end(kParameterNames) || !Takes(request.page, known->first)) {
      return Error(400, "unknown parameter" + Shown(*name));
    }
    const std::size_t index = static_cast<std::size_t>(known - std::begin(kParameterNames));
    if (seen[index]) return Error(400, *name + ": given more than once");
    seen[index] = true;
    if (eq == std::string_view::npos) return Error(400, *name + ": no value (" + *name + "=...)");
    auto value = PercentDecode(pair.substr(eq + 1), true);
    if (!value) return Error(400, *name + ": malformed percent-encoding");
    if (HasControl(*value)) return Error(400, *name + ": holds a control character");
    // Leaves the field unset, the same as if the parameter had not been given. It comes before
    // ReadValue, which would refuse an empty time, firmware or value name.
    if (value->empty()) continue;  // a form's empty field
    if (auto problem = ReadValue(known->first, std::move(*value), request)) return problem;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string TimeText(const records::TimeArg& time) {
  std::string text = records::UtcTimeText(time.ms);
  // Without its Z the text is read back as wall-clock time again; with it, the same digits would
  // name a moment in UTC.
  if (time.wall_clock) text.pop_back();  // the Z
  return text;
}

}  // namespace

// The length is checked first, before any of the target is scanned or copied.
ParsedRequest ParseRequest(std::string_view method, std::string_view target) {
  if (target.size() > kMaxTargetBytes) return Error(414, "the address is longer than 8 KiB");
  if (method != "GET" && method != "HEAD") return Error(405, "method not allowed: GET and HEAD only");
  if (!target.starts_with('/')) return Error(400, "malformed request target");
  const std::size_t question = target.find('?');
  auto read = ReadPath(target.substr(0, question));
  // Points into read, so ReadQuery fills in the very object that is returned at the end.
  auto* request = std::get_if<PageRequest>(&read);
  if (request == nullptr) return read;
  if (question != std::string_view::npos) {
    if (auto problem = ReadQuery(target.substr(question + 1), *request)) return *problem;
  }
  // Checked only after the whole query, since until may come before since.
  if (!records::WindowProblem(request->window).empty()) return Error(400, "until must be after since");
  return read;
}

// The inverse of ParseRequest. It writes whichever fields are set without asking Takes, so a
// firmware set on a yield request would give a target that ParseRequest refuses.
std::string RequestTarget(const PageRequest& request) {
  std::string target;
  if (request.api) {
    target = std::string(kApiPrefix) + std::string(NameOf(request.page));
  } else if (request.page != Page::kBoard) {
    target = "/" + std::string(NameOf(request.page));
  } else {
    target = "/";
  }
  if (request.page == Page::kUnit) target += "/" + PercentEncode(request.serial);
  // Written unencoded: the characters IsStaticName admits are all ones PercentEncode leaves alone.
  if (request.page == Page::kStatic) target += "/" + request.file;

  std::string query;
  const auto add = [&](Parameter parameter, const std::string& value) {
    query += query.empty() ? '?' : '&';
    query += kParameterNames[static_cast<std::size_t>(parameter)].second;
    query += '=' + PercentEncode(value);
  };
  if (request.window.since) add(Parameter::kSince, TimeText(*request.window.since));
  if (request.window.until) add(Parameter::kUntil, TimeText(*request.window.until));
  if (request.station) add(Parameter::kStation, *request.station);
  if (request.firmware) add(Parameter::kFirmware, records::FirmwareText(*request.firmware));
  if (request.value) add(Parameter::kValue, *request.value);
  return target + query;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes with i at 0, "%4" does
      // not.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// A space becomes %20 and a plus %2B, so the result decodes to the same text whether or not
// PercentDecode reads '+' as a space.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15: byte 0xC3 picks 'C' and then '3'.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<std::uint16_t> ParseFirmware(std::string_view text) {
  constexpr std::size_t kMaxDigits = 3;  // each part is a byte
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto number = [&](std::string_view digits) -> std::optional<int> {
    // The limit on digits also keeps n at 999 or less, so it can't overflow; 256 to 999 are
    // refused below.
    if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto major = number(text.substr(0, dot));
  const auto minor = number(text.substr(dot + 1));
  constexpr int kLargestByte = 0xFF;
  if (!major || !minor || *major > kLargestByte || *minor > kLargestByte) return std::nullopt;
  // The major part is the high byte: "2.12" gives 2 * 256 + 12 = 524.
  const auto word = static_cast<std::uint16_t>(*major << 8 | *minor);
  if (records::FirmwareText(word) != text) return std::nullopt;  // "2.5", "02.12": not as the window shows them
  return word;
}

}  // namespace lineview
