// A request's method and target read into what the page asks for, as tables: the pages and
// their parameters, the refusals with their status and reason, targets written for links read
// back, percent-coding and firmware versions.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "lineview/request.h"

namespace {

using lineview::Page;
using lineview::PageRequest;
using lineview::ParseRequest;
using lineview::RequestError;
using lineview::RequestTarget;

// 2026-12-15T00:00Z in ms since 1970 (as in the reader's own tests).
constexpr std::int64_t kDec15 = 1797292800000;
// Milliseconds, like kDec15, so that a wanted time is written as kDec15 plus minutes: 889 of them
// for 14:49Z.
constexpr std::int64_t kMinute = 60000;

// Parses a target that the test takes to be valid. A refusal is reported as a non-fatal failure
// and a default PageRequest comes back, so a loop over a table goes on to its next row; the
// comparison after it may then fail as well.
PageRequest Accepted(std::string_view target, std::string_view method = "GET") {
  const auto parsed = ParseRequest(method, target);
  // get_if gives null when the variant holds the other alternative, so the branch is entered just
  // for a refusal.
  if (const auto* error = std::get_if<RequestError>(&parsed)) {
    ADD_FAILURE() << target << ": " << error->status << " " << error->reason;
    return {};
  }
  return std::get<PageRequest>(parsed);
}

// Each accepted target, and the target RequestTarget writes for what it asks (parameters in a fixed
// order, times in UTC with milliseconds, a wall-clock time without Z).
TEST(ParseRequest, PagesAndTheirParameters) {
  // The target as a browser might send it, and the one spelling RequestTarget gives it. Comparing
  // the written form checks the parse and the writer together.
  struct Case {
    const char* target;
    const char* canonical;
  };
  // The row with both times gives until first. Its since, 15:49 at +01:00, is 14:49Z, an hour
  // before until at 15:49Z, so the window is in order although the two clock readings are equal.
  // The plus of the offset is sent as %2B, because a bare '+' in a query is a space: "Bench+2"
  // comes back as "Bench%202".
  const Case cases[] = {
      {"/", "/"},
      {"/?", "/"},
      {"/api/board", "/api/board"},
      {"/benches", "/benches"},
      {"/api/benches", "/api/benches"},
      {"/yield", "/yield"},
      {"/yield?since=2026-12-15", "/yield?since=2026-12-15T00%3A00%3A00.000"},
      {"/yield?until=2026-12-15T15:49Z&since=2026-12-15T15:49%2B01:00",
       "/yield?since=2026-12-15T14%3A49%3A00.000Z&until=2026-12-15T15%3A49%3A00.000Z"},
      {"/api/failures?station=Bench+2&since=2026-12-01",
       "/api/failures?since=2026-12-01T00%3A00%3A00.000&station=Bench%202"},
      {"/failures?station=Bench%202", "/failures?station=Bench%202"},
      // a form's empty fields are no values
      {"/yield?since=&until=&station=", "/yield"},
      {"/calibration?firmware=2.12&value=brake_zero", "/calibration?firmware=2.12&value=brake_zero"},
      {"/api/calibration?value=shift_up&firmware=1.05&station=A",
       "/api/calibration?station=A&firmware=1.05&value=shift_up"},
      {"/unit/HB-000123", "/unit/HB-000123"},
      {"/unit/a%2Fb+c", "/unit/a%2Fb%2Bc"},  // '+' is a '+' in the path; %2F a slash in the serial
      {"/api/unit/%C3%A9t%C3%A9", "/api/unit/%C3%A9t%C3%A9"},
      {"/static/app.js", "/static/app.js"},
      {"/static/chart-4.min.js", "/static/chart-4.min.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestTarget(Accepted(c.target)), c.canonical) << c.target;
  // HEAD is read like GET; the request that comes back asks for the same page.
  EXPECT_EQ(RequestTarget(Accepted("/yield", "HEAD")), "/yield");
}

// Looks at the parsed fields themselves, which a round trip through RequestTarget could hide if
// reader and writer shared a mistake.
TEST(ParseRequest, FieldsReadFromTheTarget) {
  const PageRequest yield = Accepted("/api/yield?since=2026-12-15&until=2026-12-15T15:49%2B01:00&station=Bench+%C3%A9");
  EXPECT_EQ(yield.page, Page::kYield);
  EXPECT_TRUE(yield.api);
  // Fatal, because the lines below dereference both optionals.
  ASSERT_TRUE(yield.window.since && yield.window.until);
  // A date without a time means midnight. Having no zone, it is kept as a wall-clock reading: ms
  // holds the digits as if they were UTC, and wall_clock tells the caller that a zone has still to
  // be applied.
  EXPECT_EQ(yield.window.since->ms, kDec15);
  EXPECT_TRUE(yield.window.since->wall_clock);
  EXPECT_EQ(yield.window.until->ms, kDec15 + (14 * 60 + 49) * kMinute);  // 15:49 at +01:00 is 14:49Z
  EXPECT_FALSE(yield.window.until->wall_clock);
  EXPECT_EQ(yield.station, "Bench \xC3\xA9");

  const PageRequest calibration = Accepted("/calibration?firmware=2.12&value=brake_zero");
  EXPECT_EQ(calibration.page, Page::kCalibration);
  EXPECT_FALSE(calibration.api);
  // The major number is the high byte and the minor the low one: 2 and 12 give 0x02 and 0x0C.
  EXPECT_EQ(calibration.firmware, 0x020C);
  EXPECT_EQ(calibration.value, "brake_zero");
  // Parameters left out stay unset, which keeps "no bench named" apart from a bench with an empty
  // name.
  EXPECT_FALSE(calibration.station);
  EXPECT_FALSE(calibration.window.since);

  // Hex digits may be in lower case (%2f). '+' stays a plus because this is the path, and the byte
  // FF is kept although it is not valid UTF-8.
  const PageRequest unit = Accepted("/unit/A%2fb+%20%FF%22%3C");
  EXPECT_EQ(unit.page, Page::kUnit);
  EXPECT_EQ(unit.serial, "A/b+ \xFF\"<");  // any bytes but controls; shown as text by the page
  // 64 bytes is the longest serial accepted; the refusals below include one of 65.
  EXPECT_EQ(Accepted("/unit/" + std::string(64, 'x')).serial.size(), 64u);

  const PageRequest file = Accepted("/static/style.css");
  EXPECT_EQ(file.page, Page::kStatic);
  EXPECT_EQ(file.file, "style.css");
}

TEST(ParseRequest, RefusalsNameWhatIsWrong) {
  // target is a std::string because some rows build theirs at a given length, to sit one byte past
  // a limit.
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* reason;  // a part of it
  };
  // "/" and 8192 letters make 8193 bytes, one more than 8 KiB. With POST that row expects 414
  // rather than 405, so the length decides where both are wrong. Page names are matched as sent,
  // so "/yi%65ld" is no page, while parameter names are decoded before duplicates are looked for:
  // "si%6Ece" counts as a second since. An empty value still counts as given, as the two station
  // parameters show.
  const Case cases[] = {
      // the method, then the length, before the target is looked at
      {"POST", "/", 405, "GET and HEAD only"},
      {"PUT", "/yield", 405, "GET and HEAD only"},
      {"OPTIONS", "*", 405, "GET and HEAD only"},
      {"GET", "/" + std::string(8192, 'a'), 414, "8 KiB"},
      {"POST", "/" + std::string(8192, 'a'), 414, "8 KiB"},
      {"GET", "*", 400, "malformed request target"},
      {"GET", "http://host/", 400, "malformed request target"},
      {"GET", "", 400, "malformed request target"},
      // pages that are not there
      {"GET", "/board", 404, "no such page"},
      {"GET", "/api", 404, "no such page"},
      {"GET", "/api/", 404, "no such page"},
      {"GET", "/yield/", 404, "no such page"},
      {"GET", "/Yield", 404, "no such page"},
      {"GET", "/yi%65ld", 404, "no such page"},
      {"GET", "/api/static/app.js", 404, "no such page"},
      {"GET", "/unit", 404, "no such page"},
      {"GET", "/unit/", 404, "no such page"},
      {"GET", "/unit/a/b", 404, "no such page"},
      {"GET", "/benches/x", 404, "no such page"},
      {"GET", "/static/", 404, "no such page"},
      {"GET", "/static/../secret", 404, "no such page"},
      {"GET", "/static/..", 404, "no such file"},
      {"GET", "/static/a..b", 404, "no such file"},
      {"GET", "/static/App.js", 404, "no such file"},
      {"GET", "/static/%61pp.js", 404, "no such file"},
      {"GET", "/static/" + std::string(101, 'a'), 404, "no such file"},
      // the serial
      {"GET", "/unit/a%0Ab", 400, "serial: holds a control character"},
      {"GET", "/unit/a%00", 400, "serial: holds a control character"},
      {"GET", "/unit/a%7f", 400, "serial: holds a control character"},
      {"GET", "/unit/a%2", 400, "serial: malformed percent-encoding"},
      {"GET", "/unit/a%zz", 400, "serial: malformed percent-encoding"},
      {"GET", "/unit/" + std::string(65, 'x'), 400, "serial: longer than 64 bytes"},
      // the query
      {"GET", "/?since=2026-12-15", 400, "unknown parameter: since"},
      {"GET", "/benches?x=1", 400, "unknown parameter: x"},
      {"GET", "/static/app.js?v=2", 400, "unknown parameter: v"},
      {"GET", "/unit/A?station=B", 400, "unknown parameter: station"},
      {"GET", "/yield?firmware=2.12", 400, "unknown parameter: firmware"},
      {"GET", "/yield?Since=2026-12-15", 400, "unknown parameter: Since"},
      {"GET", "/yield?%01=1", 400, "unknown parameter"},
      {"GET", "/yield?since=2026-12-15&since=2026-12-16", 400, "since: given more than once"},
      {"GET", "/yield?station=&station=A", 400, "station: given more than once"},
      {"GET", "/yield?si%6Ece=2026-12-15&since=2026-12-16", 400, "since: given more than once"},
      {"GET", "/yield?since", 400, "since: no value"},
      {"GET", "/yield?since=2026-12-15&", 400, "malformed query"},
      {"GET", "/yield?&since=2026-12-15", 400, "malformed query"},
      {"GET", "/yield?since=2026-13-01", 400, "since: not a time"},
      {"GET", "/yield?until=2026-02-30", 400, "until: not a time"},
      {"GET", "/yield?since=15.12.2026", 400, "since: not a time"},
      {"GET", "/yield?since=2026-12-15+15:49", 400, "since: not a time"},
      {"GET", "/yield?since=0000-01-01", 400, "since: outside the years 0001 to 9999"},
      {"GET", "/yield?since=2026-12-15%", 400, "since: malformed percent-encoding"},
      {"GET", "/yield?since=2026-12-16&until=2026-12-15", 400, "until must be after since"},
      {"GET", "/yield?since=2026-12-15&until=2026-12-15", 400, "until must be after since"},
      {"GET", "/yield?station=a%09b", 400, "station: holds a control character"},
      {"GET", "/yield?station=a%00", 400, "station: holds a control character"},
      {"GET", "/yield?station=" + std::string(129, 's'), 400, "station: longer than 128 bytes"},
      {"GET", "/calibration?firmware=2.5", 400, "firmware: not a version"},
      {"GET", "/calibration?firmware=02.12", 400, "firmware: not a version"},
      {"GET", "/calibration?firmware=256.00", 400, "firmware: not a version"},
      {"GET", "/calibration?firmware=2", 400, "firmware: not a version"},
      {"GET", "/calibration?value=Brake", 400, "value: not a calibration value"},
      {"GET", "/calibration?value=brake-zero", 400, "value: not a calibration value"},
      {"GET", "/calibration?value=" + std::string(41, 'v'), 400, "value: not a calibration value"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseRequest(c.method, c.target);
    const auto* error = std::get_if<RequestError>(&parsed);
    // Fatal, since error is dereferenced next; the rows after it are then not tried. The target is
    // cut to 80 bytes here and below to keep the over-long ones out of the messages.
    ASSERT_NE(error, nullptr) << c.method << " " << c.target.substr(0, 80);
    EXPECT_EQ(error->status, c.status) << c.target.substr(0, 80);
    EXPECT_NE(error->reason.find(c.reason), std::string::npos) << c.target.substr(0, 80) << ": " << error->reason;
  }
}

// A wall-clock window and a moment compare only when no zone could turn them round: a day apart.
TEST(ParseRequest, WindowsOfWallClockTimesAndMoments) {
  // Read as plain digits, since is an hour after until, yet the window has to be accepted: in a
  // zone two hours ahead of UTC, 12:00 is 10:00Z, which comes before 11:00Z. Accepted itself
  // reports a refusal.
  EXPECT_NO_FATAL_FAILURE(Accepted("/yield?since=2026-12-15T12:00&until=2026-12-15T11:00Z"));
  // Here since is 25 hours after until. Even 14 hours ahead of UTC it would be 22:00Z on the 15th,
  // still later than 11:00Z, so no zone can put the window in order.
  const auto parsed = ParseRequest("GET", "/yield?since=2026-12-16T12:00&until=2026-12-15T11:00Z");
  ASSERT_TRUE(std::holds_alternative<RequestError>(parsed));
  EXPECT_EQ(std::get<RequestError>(parsed).status, 400);
}

// What RequestTarget writes for links, ParseRequest reads back as the same request.
TEST(ParseRequest, TargetsWrittenForLinksReadBack) {
  PageRequest unit;
  unit.page = Page::kUnit;
  // Holds characters that would split or change a target if written bare (slash, plus, percent,
  // question mark, ampersand, hash), then a two-byte UTF-8 letter and a byte that is not UTF-8.
  unit.serial = "S/N 7+8%?&#\xC3\xA9\xFF";
  PageRequest calibration;
  calibration.page = Page::kCalibration;
  calibration.api = true;
  // The 123 ms show that milliseconds survive the link. One end is a moment and the other a
  // wall-clock time, so a mix-up of the two flags would show.
  calibration.window.since = records::TimeArg{kDec15 + 123, false};
  calibration.window.until = records::TimeArg{kDec15 + 90 * kMinute, true};
  calibration.station = "Bench & Co = 1+1";
  // 255.00: the highest major number, with a minor that has to be written as two zeros to be read
  // back.
  calibration.firmware = 0xFF00;
  calibration.value = "shift_down";
  PageRequest file;
  file.page = Page::kStatic;
  file.file = "app.js";
  // The default request is included, so a request with nothing filled in must also have a target
  // that parses.
  for (const PageRequest& request : {unit, calibration, file, PageRequest{}}) {
    const std::string target = RequestTarget(request);
    const PageRequest back = Accepted(target);
    // Writing the parsed request again covers what the field checks below leave out, such as the
    // times of the window, which the loop compares just for being present.
    EXPECT_EQ(RequestTarget(back), target);
    EXPECT_EQ(back.page, request.page) << target;
    EXPECT_EQ(back.api, request.api) << target;
    EXPECT_EQ(back.serial, request.serial) << target;
    EXPECT_EQ(back.station, request.station) << target;
    EXPECT_EQ(back.firmware, request.firmware) << target;
    EXPECT_EQ(back.value, request.value) << target;
    EXPECT_EQ(back.file, request.file) << target;
    EXPECT_EQ(back.window.since.has_value(), request.window.since.has_value()) << target;
  }
  const PageRequest back = Accepted(RequestTarget(calibration));
  EXPECT_EQ(back.window.since->ms, kDec15 + 123);
  EXPECT_FALSE(back.window.since->wall_clock);
  EXPECT_EQ(back.window.until->ms, kDec15 + 90 * kMinute);
  EXPECT_TRUE(back.window.until->wall_clock);
}

// plus_is_space is the one difference between decoding a query and decoding a path.
TEST(PercentCoding, DecodeAndEncode) {
  struct Case {
    const char* text;
    bool plus_is_space;
    std::optional<std::string> decoded;
  };
  // The decoded NUL is built with a length, because a string made from the literal "\0" would be
  // empty. In "%%41" the first percent sign is followed by another, which is no hex digit, so the
  // whole text is refused rather than partly decoded.
  const Case cases[] = {
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%41%6a", true, "Aj"},
      {"%2B", true, "+"},
      {"%00", true, std::string(1, '\0')},
      {"", true, ""},
      {"%", true, std::nullopt},
      {"%4", true, std::nullopt},
      {"%4g", true, std::nullopt},
      {"a%", false, std::nullopt},
      {"%%41", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lineview::PercentDecode(c.text, c.plus_is_space), c.decoded) << c.text;
  // Letters, digits and - . _ ~ stay as they are; other bytes become upper-case hex. A space is
  // written %20 and not '+', so the result reads back the same in a path and in a query.
  EXPECT_EQ(lineview::PercentEncode("Az09-._~ /+%\xFF"), "Az09-._~%20%2F%2B%25%FF");
}

// One spelling for each version: the minor has at least two digits and no zero in front beyond
// that, so 1.05 is read while 1.5 and 1.005 are not.
TEST(ParseFirmware, OnlyAsTheWindowShowsIt) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> word;
  };
  // 1.100 shows that the minor is a decimal number and not two hex digits: 100 is 0x64, giving
  // 0x0164. Both parts must fit a byte, so 255.255 is the highest version and 256.00 and 1.256 are
  // refused.
  const Case cases[] = {
      {"2.12", 0x020C},         {"1.05", 0x0105},         {"0.00", 0x0000},        {"255.255", 0xFFFF},
      {"1.100", 0x0164},        {"1.5", std::nullopt},    {"01.05", std::nullopt}, {"1.005", std::nullopt},
      {"256.00", std::nullopt}, {"1.256", std::nullopt},  {"1.", std::nullopt},    {".05", std::nullopt},
      {"1,05", std::nullopt},   {"1.05.1", std::nullopt}, {"", std::nullopt},      {"-1.05", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(lineview::ParseFirmware(c.text), c.word) << c.text;
}

}  // namespace
