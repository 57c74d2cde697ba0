// The line view's service over a bench's file, on a clock of the test's: each page answers with
// the hand-made line's figures (line_view_fixture.h), what is not there is 404 with the reason, an
// answer is kept while it is fresh and while the record has not changed, a record that cannot be
// read is 503 until it can, every text from the record is shown as text, and a report is one file
// whose Content-Security-Policy admits exactly its own style and scripts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "lineview/request.h"
#include "lineview/service.h"
#include "tests/lineview/line_view_fixture.h"
#include "tests/support/scratch_files.h"

namespace {

using lineview::Answer;
using lineview::LineService;
using line_fixture::At;
using nlohmann::json;

// Compared whole, charset included, so a change of either type in the service has to be made here
// too.
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";
// Used as a bench name and as a serial. Written into a page unescaped it would become an image
// element whose onerror handler runs.
const std::string kEvil = "<img src=x onerror=alert(1)>";

// Goes through the real parser, so the service gets what a browser's target would give it. A
// target that does not parse is a non-fatal failure, and the default request is used in its place.
lineview::PageRequest Request(const std::string& target) {
  const lineview::ParsedRequest parsed = lineview::ParseRequest("GET", target);
  EXPECT_TRUE(std::holds_alternative<lineview::PageRequest>(parsed)) << target;
  return std::holds_alternative<lineview::PageRequest>(parsed) ? std::get<lineview::PageRequest>(parsed)
                                                               : lineview::PageRequest{};
}

// A test writes its record, calls Start once, then asks through Get and Report. Time moves only
// when the test assigns now_, so how long answers are kept can be checked to the millisecond
// without waiting.
class LineServiceOnFile : public ::testing::Test {
 protected:
  // The service over the file at path (made or not yet), on the test's clock.
  void Start(const std::string& path) {
    lineview::ServiceOptions options;
    options.records = path;
    options.config = line_fixture::Config();
    std::string error;
    // A failed ASSERT leaves just this function, with service_ still null; Get and Report cope
    // with that.
    ASSERT_TRUE(lineview::ReadWebFiles(HBCAL_SOURCE_DIR "/lineview/web", HBCAL_CHART_JS, &options.files, &error))
        << error;
    // Copied before options is moved into the service, so that tests can compare what is served
    // with what was read.
    files_ = options.files;
    // Captures the fixture and not the value, so a later change of now_ is seen at the service's
    // next look at the clock.
    options.now_ms = [this] { return now_; };
    service_ = std::make_unique<LineService>(std::move(options));
  }
  // The record is written before the service starts, so its first attempt to read finds the file
  // complete.
  void StartOnLine() {
    ASSERT_TRUE(line_fixture::WriteLine(Path(), line_fixture::Line()));
    Start(Path());
  }
  std::string Path() const { return dir_.Path() + "/line.sqlite"; }
  Answer Get(const std::string& target) {
    // Zero is no HTTP status, so the caller's status check fails with this text instead of the
    // test crashing on a null service.
    if (!service_) return {0, "", "no service"};
    return service_->Respond(Request(target));
  }
  Answer Report(const std::string& target) {
    if (!service_) return {0, "", "no service"};
    return service_->Report(Request(target));
  }
  // Parsing with exceptions off turns a malformed body into a discarded value, which then fails
  // the caller's comparisons.
  static json Json(const Answer& answer) {
    EXPECT_EQ(answer.content_type, kJson);
    return json::parse(answer.body, nullptr, false);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // service goes before the clock its callback reads and before the directory that holds its
  // record.
  TempDir dir_;
  std::int64_t now_ = line_fixture::kNow;
  lineview::WebFiles files_;
  std::unique_ptr<LineService> service_;
};

// The chart of a page's figures drawn on the canvas named so.
json ChartOn(const json& figures, const std::string& canvas) {
  // Charts are found by canvas name, so their order on the page is free. The result is a copy
  // because callers pass a temporary, which is gone once the call's full expression ends.
  for (const json& chart : figures["charts"]) {
    if (chart["canvas"] == canvas) return chart;
  }
  ADD_FAILURE() << "no chart on " << canvas;
  return json::object();
}

TEST_F(LineServiceOnFile, EveryPageAnswersWithTheLinesFigures) {
  StartOnLine();
  // No Z, so this is midnight on the line's clock, 2026-12-14T23:00Z. That takes in a1, at 23:30Z,
  // and leaves out x1, at 22:30Z.
  const std::string today = "since=2026-12-15";
  // Three days hold the whole series: s53 starts 53 hours after s00, at 2026-12-03T05:00Z. The
  // November saves and the runs of mid-December fall outside, so point i of the chart is save i.
  const std::string series = "since=2026-12-01T00:00Z&until=2026-12-04T00:00Z";
  // Each check gets an answer already known to have status 200. An ASSERT inside one leaves only
  // that lambda.
  struct Case {
    std::string target;
    std::function<void(const Answer&)> check;
  };
  const std::vector<Case> cases{
      {"/api/board",
       [](const Answer& a) {
         const json f = Json(a);
         EXPECT_EQ(f["shift"], "06:00\u201314:00");
         EXPECT_EQ(f["now"], "2026-12-15 13:30");  // the line's clock, Prague
         ASSERT_EQ(f["tiles"].size(), 2u);
         EXPECT_EQ(f["tiles"][0]["station"], "A");
         EXPECT_EQ(f["tiles"][0]["state"], "connected");
         EXPECT_EQ(f["tiles"][0]["serial"], "U7");
         // The two runs are a2 and a5; a1 failed before the shift began and does not count here.
         EXPECT_EQ(f["tiles"][0]["causes"][0]["runs"], 2);
         EXPECT_EQ(f["tiles"][1]["state"], "idle");
         EXPECT_EQ(f["tiles"][1]["last_event"], "2026-12-15 13:24");
         EXPECT_EQ(f["tiles"][1]["units_today"], 3);
         EXPECT_EQ(f["tiles"][1]["first_pass_today"], "66.7 %");
       }},
      {"/",
       [](const Answer& a) {
         EXPECT_EQ(a.content_type, kHtml);
         EXPECT_NE(a.body.find("shift 06:00\u201314:00"), std::string::npos);
         EXPECT_NE(a.body.find("aria-label=\"Bench B\""), std::string::npos);
         // V4 was not read at the start of b4 but written during it, so the link shows that the
         // tile takes up a serial written later in the run.
         EXPECT_NE(a.body.find("<a href=\"/unit/V4\">V4</a>"), std::string::npos);
       }},
      {"/api/yield?" + today,
       [](const Answer& a) {
         const json by_station = ChartOn(Json(a), "by-station");
         EXPECT_EQ(by_station["labels"], json::array({"A", "B"}));
         // Index 1 is B, by the labels checked above. The figures hold the fraction, while the
         // page shows it as 66.7 %.
         EXPECT_NEAR(by_station["series"][0]["data"][1].get<double>(), 2.0 / 3, 1e-9);  // B's first-pass yield
       }},
      {"/yield?" + today + "&station=B",
       [](const Answer& a) {
         EXPECT_EQ(a.content_type, kHtml);
         // The cells are bench, tested runs, units and first-pass yield. B has one run more than
         // units because b1 is the retest of V1, whose first run was the day before.
         EXPECT_NE(a.body.find("<td>B</td><td>4</td><td>3</td><td>66.7 %</td>"), std::string::npos);
       }},
      {"/api/failures?" + today,
       [](const Answer& a) {
         const json pareto = ChartOn(Json(a), "pareto");
         EXPECT_EQ(pareto["labels"][0], "sequential: \"+\" pressed out of turn at step \"-\"");
         EXPECT_EQ(pareto["series"][0]["data"][0], 3);
         const json benches = ChartOn(Json(a), "failures-by-station");
         // The second series holds the Incomplete! runs, a4 at A and b3 at B, kept apart from the
         // FAIL ones.
         EXPECT_EQ(benches["series"][1]["data"], json::array({1, 1}));  // Incomplete! apart
       }},
      {"/failures?" + today,
       [](const Answer& a) { EXPECT_NE(a.body.find("6 runs ended FAIL and 2 ended Incomplete!"), std::string::npos); }},
      {"/api/calibration?" + series + "&value=handbrake_trigger",
       [](const Answer& a) {
         const json values = ChartOn(Json(a), "i-handbrake_trigger")["series"][0];
         ASSERT_EQ(values["data"].size(), 54u);
         EXPECT_EQ(values["data"][26], 106);
         // Gathers the points that have a flag, keyed by index, so that one comparison also
         // catches a flag on a point that should have none.
         json flagged = json::object();
         for (std::size_t i = 0; i < values["flagged"].size(); ++i) {
           if (values["flagged"][i] != 0) flagged[std::to_string(i)] = values["flagged"][i];
         }
         // Rule n sets bit n - 1: rule 3 at s40 gives 4 and rule 4 at s49 gives 8. A point
         // breaking two rules would show their sum.
         EXPECT_EQ(flagged, (json{{"26", 1}, {"32", 2}, {"40", 4}, {"49", 8}}));  // rules 1 to 4, one bit each
       }},
      {"/calibration?" + series + "&firmware=2.12",
       [](const Answer& a) {
         EXPECT_NE(a.body.find("<option selected>2.12</option>"), std::string::npos);
         EXPECT_NE(a.body.find("<td>Cpk</td>"), std::string::npos);
         EXPECT_NE(a.body.find("Not in control"), std::string::npos);
       }},
      {"/api/unit/u1",
       [](const Answer& a) {
         // Asked in lower case while the record holds U1, so the search for a serial ignores case.
         // The earlier run, a2, comes first.
         const json f = Json(a);
         ASSERT_EQ(f["runs"].size(), 2u);
         EXPECT_EQ(f["runs"][0]["run_id"], "a2");
         // Three events of a2 (start, one test, end) and four of a3, which has two tests.
         EXPECT_EQ(f["events"].size(), 7u);
       }},
      {"/unit/V4", [](const Answer& a) { EXPECT_NE(a.body.find("<h1>Unit V4</h1>"), std::string::npos); }},
      {"/api/benches",
       [](const Answer& a) {
         const json f = Json(a);
         ASSERT_EQ(f["benches"].size(), 2u);
         EXPECT_EQ(f["benches"][1]["tool_version"], "1.13");
       }},
      {"/static/line.css",
       [this](const Answer& a) {
         EXPECT_EQ(a.content_type, "text/css; charset=utf-8");
         EXPECT_EQ(a.body, files_.css);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = Get(c.target);
    // Fatal, so a check does not go on to take apart the body of an error; the trace names the
    // target.
    ASSERT_EQ(answer.status, 200) << answer.body;
    c.check(answer);
  }
}

TEST_F(LineServiceOnFile, WhatIsNotInTheRecordIsNotFoundWithTheReason) {
  StartOnLine();
  const struct {
    // These targets parse, or Request would report them. What they name is well formed but absent,
    // hence 404 and not 400.
    const char *target, *reason;
  } cases[] = {
      {"/unit/NOPE", "No unit with the serial number NOPE is in the record."},
      {"/api/unit/NOPE", "No unit with the serial number NOPE is in the record."},
      {"/yield?station=Z", "No bench called Z has recorded anything."},
      {"/api/failures?station=Z", "No bench called Z has recorded anything."},
      {"/calibration?value=nope", "No calibration value called nope."},
      {"/api/calibration?value=nope", "No calibration value called nope."},
      {"/static/nope.js", "no such file: nope.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = Get(c.target);
    EXPECT_EQ(answer.status, 404);
    // The API gives the reason alone in "error", so it is compared whole; elsewhere it stands
    // among other text and is searched for. None of these reasons holds a character that HTML
    // would escape.
    if (std::string(c.target).starts_with("/api/")) {
      EXPECT_EQ(Json(answer)["error"], c.reason);
    } else {
      EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
    }
  }
}

// Kept for kFreshMs whatever happens; then for as long as the record has not changed, up to
// kLongestMs. "now" on the board shows which moment an answer was worked out at.
TEST_F(LineServiceOnFile, AnAnswerIsKeptWhileFreshAndWhileTheRecordHasNotChanged) {
  StartOnLine();
  const auto board = [&] {
    const Answer a = Get("/api/board");
    EXPECT_EQ(a.status, 200);
    return Json(a);
  };
  // Seven seconds before the minute turns. The answer made at 12:30:55 shows 13:30, and one worked
  // out after 12:31:00 would show 13:31, so the displayed minute tells a kept answer from a new
  // one.
  const std::int64_t first = At("2026-12-15T12:30:53");
  now_ = first;
  const json before = board();
  EXPECT_EQ(before["tiles"][1]["units_today"], 3);
  // A new unit passes at bench B.
  line_fixture::LineRun b5 =
      line_fixture::Run("b5", "B", At("2026-12-15T12:26"), "V5", {line_fixture::kSeqPass, line_fixture::kHbPass});
  // Written by a second opening of the file while the service is in use, as a bench would add to
  // it. The four events are a minute apart from 12:26Z, so the run ends at 12:29Z, before the
  // clock's time, and counts as settled.
  ASSERT_TRUE(line_fixture::WriteLine(Path(), {b5}));

  // The last millisecond in which the old answer stands although the record has already changed.
  now_ = first + LineService::kFreshMs - 1;
  EXPECT_EQ(board(), before);  // fresh: not asked again
  now_ = first + LineService::kFreshMs;
  const json after = board();
  // V5 joins V2, V3 and V4.
  EXPECT_EQ(after["tiles"][1]["units_today"], 4);
  EXPECT_EQ(after["tiles"][1]["last_event"], "2026-12-15 13:29");
  EXPECT_EQ(after["now"], "2026-12-15 13:30");
  // Age is counted from here on, since the answer was worked out anew at this moment and not at
  // first.
  const std::int64_t made = now_;  // 12:30:55

  now_ = made + LineService::kLongestMs - 2000;  // 12:31:03: the record has not changed
  // The clock has passed 12:31, yet the answer still says 13:30: it is well past kFreshMs and is
  // kept because nothing was written.
  EXPECT_EQ(board(), after);
  now_ = made + LineService::kLongestMs;
  const json latest = board();
  EXPECT_EQ(latest["now"], "2026-12-15 13:31");
  // Just the clock moved on; with no new events the tiles come out the same.
  EXPECT_EQ(latest["tiles"], after["tiles"]);
}

TEST_F(LineServiceOnFile, ARecordThatCannotBeReadIs503UntilItCanBe) {
  // This file does not exist yet. Starting the service must work all the same, so that it can be
  // running before a bench has recorded anything.
  const std::string later = dir_.Path() + "/later.sqlite";
  Start(later);
  // The wait before the next attempt is measured from this moment, as the clock stands still
  // through the requests below.
  const std::int64_t first = now_;
  const Answer page = Get("/");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.content_type, kHtml);
  EXPECT_NE(page.body.find("Record unavailable"), std::string::npos);
  EXPECT_NE(page.body.find("no such file"), std::string::npos) << page.body;  // why, not only that
  const Answer api = Get("/api/benches");
  EXPECT_EQ(api.status, 503);
  EXPECT_NE(Json(api)["error"].get<std::string>().find("no such file"), std::string::npos) << api.body;
  // A report needs the record as well and must fail in the same way, not come out as an empty
  // file.
  EXPECT_EQ(Report("/").status, 503);

  ASSERT_TRUE(line_fixture::WriteLine(later, line_fixture::Line()));
  // The file is there and readable by now, but the last failure still stands for one more
  // millisecond, which spares the service an attempt at each request.
  now_ = first + LineService::kReopenMs - 1;
  EXPECT_EQ(Get("/").status, 503);  // not opened again yet
  now_ = first + LineService::kReopenMs;
  const Answer board = Get("/api/board");
  ASSERT_EQ(board.status, 200) << board.body;
  EXPECT_EQ(Json(board)["tiles"].size(), 2u);
  EXPECT_EQ(Get("/").status, 200);
}

TEST_F(LineServiceOnFile, EveryTextFromTheRecordIsShownAsText) {
  using line_fixture::Run;
  // This run fails a test and saves a calibration, and the next one passes. Together they give the
  // yield, failure, calibration and unit pages something to show, so the text has a place to
  // appear on each.
  line_fixture::LineRun saved =
      line_fixture::Saving(Run("e1", kEvil, At("2026-12-15T11:00"), kEvil, {line_fixture::SeqFail(1, 0)}), 100);
  ASSERT_TRUE(line_fixture::WriteLine(Path(), {saved, Run("e2", kEvil, At("2026-12-15T11:30"), kEvil,
                                                          {line_fixture::kSeqPass, line_fixture::kHbPass})}));
  Start(Path());
  // Encoded because the text holds spaces, angle brackets and an equals sign, which would not pass
  // through a query or path unchanged.
  const std::string station = "station=" + lineview::PercentEncode(kEvil);
  const std::string unit = lineview::PercentEncode(kEvil);
  const std::string window = "since=2026-12-15";
  const std::vector<std::string> targets{"/",
                                         "/benches",
                                         "/yield?" + window,
                                         "/yield?" + window + "&" + station,
                                         "/failures?" + window,
                                         "/calibration?" + window + "&" + station,
                                         "/unit/" + unit};
  for (const std::string& target : targets) {
    for (const std::string prefix : {"", "/api"}) {
      // The board is the one page whose API path is not its own path behind "/api": "/" becomes
      // "/api/board".
      const std::string asked = prefix + (prefix.empty() || target != "/" ? target : "/board");
      SCOPED_TRACE(asked);
      const Answer answer = Get(asked);
      ASSERT_EQ(answer.status, 200) << answer.body;
      // Asked of the JSON too, where a bare "<" would be legal: a report places its figures inside
      // a script element, and there such text could be read as markup.
      EXPECT_EQ(answer.body.find("<img"), std::string::npos);
      if (prefix.empty()) {
        // The escaped text must be present; a page that simply left the name out would pass the
        // check above.
        EXPECT_NE(answer.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
      } else {
        // The double backslash stands for one in the body: "<" is sent as a six-character JSON
        // escape that a parser turns back into the same name. ">" stays as it is.
        EXPECT_NE(answer.body.find("\\u003cimg src=x onerror=alert(1)>"), std::string::npos);
      }
    }
  }
}

// base64 of the SHA-256 of text, as a Content-Security-Policy names an inline script or style.
std::string CspHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 makes four characters of three bytes, rounded up: the 32 bytes of a SHA-256 need 4 * 11
  // = 44, and one more for the NUL.
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');  // with the NUL EVP_EncodeBlock ends it with
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(size));
  // Cuts off the NUL, which would otherwise end up inside the quoted source.
  encoded.resize(static_cast<std::size_t>(length));
  return "'sha256-" + encoded + "'";
}

// The texts between each `open` and the next `close`.
std::vector<std::string> Between(const std::string& page, const std::string& open, const std::string& close) {
  std::vector<std::string> texts;
  // The search goes on from the closing text, which lies beyond the opening one, so the loop moves
  // forward even when the text between is empty. An opening without a close ends it, and the texts
  // found so far are returned.
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    const std::size_t from = at + open.size();
    const std::size_t to = page.find(close, from);
    if (to == std::string::npos) break;
    texts.push_back(page.substr(from, to - from));
    at = to;
  }
  return texts;
}

// The sources a directive of the policy names.
std::set<std::string> Sources(const std::string& policy, const std::string& directive) {
  std::set<std::string> sources;
  // The space after the name keeps "script-src" from matching a longer name such as
  // "script-src-elem". A directive that is absent gives an empty set.
  const std::size_t at = policy.find(directive + " ");
  if (at == std::string::npos) return sources;
  // For the last directive, with no semicolon after it, find gives npos; the count is then huge
  // and substr stops at the end of the policy.
  const std::string list = policy.substr(at + directive.size(), policy.find(';', at) - at - directive.size());
  std::istringstream words(list);
  for (std::string w; words >> w;) sources.insert(w);
  return sources;
}

TEST_F(LineServiceOnFile, AReportIsOneFileThatRunsOnlyItsOwnScripts) {
  EXPECT_EQ(CspHash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");  // the known empty digest
  StartOnLine();
  const Answer report = Report("/yield?since=2026-12-01T00:00Z&until=2026-12-16T00:00Z");
  ASSERT_EQ(report.status, 200) << report.body;
  const std::string& page = report.body;
  // A saved report is opened without the service, so a link to its static files would lead
  // nowhere.
  for (const char* linked : {"src=\"/static", "href=\"/static", "<link rel=\"stylesheet\"", "<script src"}) {
    EXPECT_EQ(page.find(linked), std::string::npos) << linked;
  }
  // The policy is in the page itself, because a file opened from disk has no response headers to
  // carry one.
  const std::vector<std::string> policies =
      Between(page, "<meta http-equiv=\"Content-Security-Policy\" content=\"", "\"");
  // Exactly one is wanted, and the check is fatal because the first is indexed next.
  ASSERT_EQ(policies.size(), 1u);
  const std::string& policy = policies[0];
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;

  // Every script that runs is named by its hash, and nothing else is.
  const std::vector<std::string> scripts = Between(page, "<script>", "</script>");
  // The search is for a bare tag without attributes, so the data element is not among these.
  // Equality with the files also shows that neither is cut short by a closing tag in its own text.
  ASSERT_EQ(scripts.size(), 2u);  // Chart.js and line.js, as the files hold them
  EXPECT_EQ(scripts[0], files_.chart_js);
  EXPECT_EQ(scripts[1], files_.line_js);
  std::set<std::string> hashes;
  for (const std::string& s : scripts) hashes.insert(CspHash(s));
  // Compared as sets, in both directions: a missing hash would keep the report's own script from
  // running, and an extra one would admit something that is not in the page.
  EXPECT_EQ(Sources(policy, "script-src"), hashes);
  const std::vector<std::string> styles = Between(page, "<style>", "</style>");
  ASSERT_EQ(styles.size(), 1u);
  // The hash covers the exact bytes between the tags, line breaks included, so it has to be taken
  // from the text as it is finally written.
  EXPECT_EQ(Sources(policy, "style-src"), std::set<std::string>{CspHash(styles[0])});
  // The only other script is the figures' data, which no browser runs.
  EXPECT_EQ(Between(page, "<script", ">").size(), 3u);
  EXPECT_EQ(Between(page, "<script type=\"application/json\" id=\"figures\">", "</script>").size(), 1u);

  // The report's parts, with the window's figures.
  for (const char* part : {"Yield", "Failures", "Calibration"}) {
    // The headings are matched with their markup, since the bare words also occur elsewhere,
    // "Yield" being a part of the report's subject.
    EXPECT_NE(page.find("<h2 class=\"part\">" + std::string(part) + "</h2>"), std::string::npos) << part;
  }
  // The window takes in s00 to s53 too, but those passed, so the failures are the day's eight and
  // one more.
  EXPECT_NE(page.find("7 runs ended FAIL and 2 ended Incomplete!"), std::string::npos);  // x1 of the 14th too
}

}  // namespace
