/*
 * Turns a parsed request into an HTTP answer, either worked out from the record or kept from an
 * earlier request. Respond takes the lock, looks the request up by its target and asks Change
 * whether the record has moved on; if nothing kept will do, Work opens the record and Page reads
 * the figures and renders them. Read failures travel in an error string: a non-empty one makes
 * Work drop the connection and answer 503. The private methods use source_, cutter_ and the
 * remembered change without locking, so their callers must hold mutex_.
 */
#include "lineview/service.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "record/bench_identity.h"
#include "records/run_queries.h"

namespace lineview {

namespace {

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kYieldDays = 14;        // the yield and failures pages without a window
constexpr std::int64_t kCalibrationDays = 30;  // the calibration page without a window

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";

// The check after the copy looks at the input stream only: an empty file sets the fail bit on out,
// not on in, and so reads as empty text. *text is written only on success.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  *text = out.str();
  return true;
}

// The wall-clock fields of a moment as text, minutes or days.
std::string WallText(std::int64_t wall_ms, bool days) {
  // Rounds down before the epoch too: -1 ms becomes second -1, where plain division would give 0.
  // gmtime_r applies no zone, so a caller that wants local time shifts wall_ms first.
  const std::time_t seconds = static_cast<std::time_t>(wall_ms >= 0 ? wall_ms / 1000 : (wall_ms - 999) / 1000);
  std::tm fields{};
  if (gmtime_r(&seconds, &fields) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, days ? "%Y-%m-%d" : "%Y-%m-%d %H:%M", &fields);
  return text;
}

// A window's bound as the URL gives it back: a moment with Z, a wall-clock time without.
std::string TimeParam(const records::TimeArg& time) {
  return WallText(time.ms, false) + (time.wall_clock ? "" : "Z");
}

}  // namespace

// Stops at the first file that fails: *error names that one, and the files read before it are
// already filled in.
bool ReadWebFiles(const std::string& web_dir, const std::string& chart_js, WebFiles* files, std::string* error) {
  return ReadFile(web_dir + "/line.css", &files->css, error) && ReadFile(web_dir + "/line.js", &files->line_js, error) &&
         ReadFile(chart_js, &files->chart_js, error);
}

// Without a zone in the configuration the bench's own is used. A zero interval leaves chains_
// null, and the benches page is then built without a verdict.
LineService::LineService(ServiceOptions options) : options_(std::move(options)) {
  zone_ = options_.config.time_zone.empty() ? record::BenchTimeZone() : options_.config.time_zone;
  if (options_.chain_interval.count() > 0) {
    // Opened while no page is worked out: a file's reader reads the process's time zone setting,
    // which the pages' calendar sets.
    chains_ = std::make_unique<ChainWatch>(
        [this](std::string* error) {
          std::lock_guard<std::mutex> lock(mutex_);
          return options_.server.empty() ? records::OpenLocalRecord(options_.records, error)
                                         : records::OpenServerRecord(options_.server, error);
        },
        options_.chain_interval, options_.now_ms);
  }
}

// Members are destroyed in reverse order of declaration, so chains_ goes first, while the mutex_
// and options_ that its opener uses still exist.
LineService::~LineService() = default;

lineview::Answer LineService::Respond(const PageRequest& request) {
  // Answered before the lock is taken, so a slow read of the record does not hold up styles and
  // scripts; options_ does not change after construction.
  if (request.page == Page::kStatic) {
    const WebFiles& f = options_.files;
    if (request.file == "line.css") return {200, "text/css; charset=utf-8", f.css};
    if (request.file == "line.js") return {200, "text/javascript; charset=utf-8", f.line_js};
    if (request.file == "chart.min.js") return {200, "text/javascript; charset=utf-8", f.chart_js};
    return {404, "text/plain; charset=utf-8", "no such file: " + request.file + "\n"};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = options_.now_ms();
  // Parameters come out in a fixed order, so requests that differ only in their order share one
  // kept answer.
  const std::string key = RequestTarget(request);
  if (const auto it = kept_.find(key); it != kept_.end()) {
    const Kept& k = it->second;
    if (now - k.made_ms < kFreshMs) return k.answer;
    // An empty change means it could not be told, so it never counts as a match. An answer made at
    // 0 ms is given back at 1500 unasked, at 5000 only if the change is the same, and at 10000 is
    // worked out anew.
    if (now - k.made_ms < kLongestMs && !k.change.empty() && Change(now) == k.change) return k.answer;
  }
  // Taken before the figures are read. If the record changes during Work, the answer carries the
  // older mark and fails the next comparison; taken afterwards, the mark would make old figures
  // look current.
  const std::string change = Change(now);
  lineview::Answer answer = Work(request, now);
  if (answer.status == 200 || answer.status == 404) {
    // A full map is emptied as a whole, which bounds it without tracking which answers are in use;
    // the cost is working some pages out again.
    if (kept_.size() >= kMaxAnswers) kept_.clear();
    kept_[key] = Kept{answer, now, change};
  } else {
    // A 503 is not kept, and the older answer under this key goes with it, so the next request
    // tries the record again.
    kept_.erase(key);
  }
  return answer;
}

bool LineService::Open(std::int64_t now_ms, std::string* error) {
  if (source_) return true;
  // opened_ms_ is the time of the last attempt, successful or not, and 0 before the first. After a
  // failed attempt at 10000 ms, requests up to 11999 get the remembered reason without another
  // try. open_error_ is empty here when that attempt succeeded but a later read dropped source_.
  if (now_ms - opened_ms_ < kReopenMs && opened_ms_ != 0) {
    *error = (open_error_.empty() ? "it could not be read a moment ago" : open_error_) + "; trying again shortly";
    return false;
  }
  opened_ms_ = now_ms;
  source_ = options_.server.empty() ? records::OpenLocalRecord(options_.records, error)
                                    : records::OpenServerRecord(options_.server, error);
  open_error_ = source_ ? "" : *error;
  return source_ != nullptr;
}

// The record's newest change, shared by all pages and asked for at most once per kFreshMs while
// reads succeed. Empty when the record cannot be opened or read; the reason is dropped here, as
// Work reports its own.
std::string LineService::Change(std::int64_t now_ms) {
  if (change_ms_ >= 0 && now_ms - change_ms_ < kFreshMs) return change_;
  std::string error, change;
  if (!Open(now_ms, &error)) return {};
  const bool read = source_->Select([](records::Dialect d) { return records::ChangeQuery(d); },
                                    [&](const records::Columns& c) {
                                      change = c.Str(0);
                                      return true;
                                    },
                                    &error);
  if (!read) {
    source_.reset();
    return {};
  }
  // Set only after a successful read, so a failed one is not remembered and the next call asks
  // again.
  change_ = change, change_ms_ = now_ms;
  return change_;
}

// The functions hold a plain pointer to the one cutter_, so a LineClock must not outlive the
// service, nor be used without the lock. To wall time the offset is added: 7200 s ahead of UTC
// adds 7,200,000 ms.
LineClock LineService::Clock(std::int64_t now_ms) {
  if (!cutter_) cutter_ = std::make_unique<records::DayCutter>();
  records::DayCutter* cutter = cutter_.get();
  const std::string zone = zone_;
  return LineClock{now_ms, [cutter, zone](std::int64_t wall) { return cutter->UtcOfWallTime(wall, zone); },
                   [cutter, zone](std::int64_t utc) { return utc + cutter->OffsetSeconds(utc, zone) * 1000; }};
}

PageFrame LineService::Frame(bool inline_assets) {
  PageFrame frame;
  if (inline_assets) {
    frame.inline_assets = true;
    frame.css = options_.files.css, frame.chart_js = options_.files.chart_js, frame.line_js = options_.files.line_js;
  }
  // Only the conversion to wall time is used from this clock, so its current time of 0 plays no
  // part.
  const LineClock clock = Clock(0);
  frame.time_text = [clock](std::int64_t ms) { return ms == 0 ? std::string("-") : WallText(clock.wall_of_utc(ms), false); };
  return frame;
}

// False has two meanings, told apart by *error: empty for a station that is not among the benches,
// filled for a failed read. source_ must be open.
bool LineService::KnownStation(const std::string& station, std::string* error) {
  std::vector<BenchRow> benches;
  if (!ReadBenches(*source_, &benches, error)) return false;
  for (const BenchRow& b : benches) {
    if (b.station == station) return true;
  }
  error->clear();
  return false;
}

lineview::Answer LineService::Work(const PageRequest& request, std::int64_t now_ms) {
  std::string error;
  if (Open(now_ms, &error)) {
    lineview::Answer answer = Page(request, now_ms, &error);
    // The error string decides, not the status: a 404 comes with an empty error and passes through
    // here.
    if (error.empty()) return answer;
    source_.reset();  // opened again at a later request
  }
  const std::string problem = "The record cannot be read: " + error;
  // The reason may hold bytes that are not UTF-8; by default dump would throw on them, with
  // replace it writes a substitute character.
  if (request.api) return {503, kJson, nlohmann::json{{"error", problem}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  return {503, kHtml, ProblemPage("Record unavailable", problem, Frame())};
}

PageQuery LineService::QueryOf(const PageRequest& request, const LineClock& clock) {
  PageQuery query;
  query.filter.window = request.window;
  query.filter.station = request.station;
  if (request.firmware) query.filter.firmware = *request.firmware;
  const std::int64_t days = request.page == Page::kCalibration ? kCalibrationDays : kYieldDays;
  // The default applies only when both bounds are absent; a lone until leaves the start open.
  // Today counts as one of the days, so 14 days go back 13 from today's start. The default stays
  // out of query.params, which holds only what the request gave.
  if (!request.window.since && !request.window.until) {
    const std::int64_t since = Today(clock).first - (days - 1) * kDayMs;
    query.filter.window.since = records::TimeArg{since, false};
  }
  if (request.window.since) query.params.push_back({"since", TimeParam(*request.window.since)});
  if (request.window.until) query.params.push_back({"until", TimeParam(*request.window.until)});
  if (request.station) query.params.push_back({"station", *request.station});
  if (request.firmware) query.params.push_back({"firmware", records::FirmwareText(*request.firmware)});
  query.window_text = (request.window.since || request.window.until)
                          ? (request.window.since ? TimeParam(*request.window.since) : "the start") + " \u2013 " +
                                (request.window.until ? TimeParam(*request.window.until) : "now")
                          : "the last " + std::to_string(days) + " days";
  if (request.station) query.window_text += ", bench " + *request.station;
  return query;
}

// The page, or *error when the record could not be read.
lineview::Answer LineService::Page(const PageRequest& request, std::int64_t now_ms, std::string* error) {
  const PageFrame frame = Frame();
  const LineClock clock = Clock(now_ms);
  // The arguments are evaluated before the call, so both the JSON and the HTML are built whichever
  // of them is sent.
  const auto answer = [&](const nlohmann::json& figures, const std::string& page) {
    if (request.api) return lineview::Answer{200, kJson, ScriptJson(figures)};
    return lineview::Answer{200, kHtml, page};
  };
  const auto not_found = [&](const std::string& what) {
    if (request.api) return lineview::Answer{404, kJson, ScriptJson(nlohmann::json{{"error", what}})};
    return lineview::Answer{404, kHtml, ProblemPage("Not found", what, frame)};
  };
  if (request.station && !KnownStation(*request.station, error)) {
    // A default Answer has status 200, so on a failed read it is the filled *error that keeps it
    // from being sent. The empty returns below rely on the same rule.
    return error->empty() ? not_found("No bench called " + *request.station + " has recorded anything.")
                          : lineview::Answer{};
  }
  PageQuery query = QueryOf(request, clock);
  switch (request.page) {
    case Page::kBoard: {
      Board board;
      if (!ReadBoard(*source_, options_.config, clock, &board, error)) return {};
      return answer(BoardJson(board, frame), BoardPage(board, frame));
    }
    case Page::kYield: {
      YieldFigures f;
      if (!ReadYield(*source_, query.filter, TodayWindow(clock), &f, error)) return {};
      return answer(YieldJson(f, frame), YieldPage(f, query, frame));
    }
    case Page::kFailures: {
      FailureFigures f;
      if (!ReadFailures(*source_, query.filter, &f, error)) return {};
      return answer(FailuresJson(f), FailuresPage(f, query, frame));
    }
    case Page::kCalibration: {
      // Checked before the read, so an unknown name costs no calibration query.
      if (request.value && FindCalibrationValue(*request.value) == nullptr) {
        return not_found("No calibration value called " + *request.value + ".");
      }
      CalibrationFigures f;
      if (!ReadCalibration(*source_, options_.config, query.filter, request.value, &f, error)) return {};
      // QueryOf leaves value out, so it is added here, before the page is rendered.
      if (request.value) query.params.push_back({"value", *request.value});
      return answer(CalibrationJson(f, frame), CalibrationPage(f, query, frame));
    }
    case Page::kUnit: {
      UnitFigures f;
      if (!ReadUnit(*source_, request.serial, &f, error)) return {};
      if (f.runs.empty()) return not_found("No unit with the serial number " + request.serial + " is in the record.");
      return answer(UnitJson(f, frame), UnitPage(f, frame));
    }
    case Page::kBenches: {
      std::vector<BenchRow> benches;
      if (!ReadBenches(*source_, &benches, error)) return {};
      const std::optional<ChainVerdict> chains = chains_ ? std::optional(chains_->Latest()) : std::nullopt;
      // Points into the local optional, which lives until the answer is built; null when the
      // chains are not watched.
      const ChainVerdict* verdict = chains ? &*chains : nullptr;
      return answer(BenchesJson(benches, verdict, frame), BenchesPage(benches, verdict, frame));
    }
    // Respond answers static files itself, so this case only completes the switch.
    case Page::kStatic:
      break;
  }
  return not_found("No such page.");
}

lineview::Answer LineService::Report(const PageRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = options_.now_ms();
  std::string error;
  const LineClock clock = Clock(now);
  // One query serves all three parts, so without a window calibration covers 14 days as well,
  // unless the request's page is kCalibration.
  const PageQuery query = QueryOf(request, clock);
  YieldFigures yield;
  FailureFigures failures;
  CalibrationFigures calibration;
  // The window itself stands where the yield page passes today's. The chain stops at the first
  // failure, so error holds that step's reason.
  if (Open(now, &error) && ReadYield(*source_, query.filter, query.filter.window, &yield, &error) &&
      ReadFailures(*source_, query.filter, &failures, &error) &&
      ReadCalibration(*source_, options_.config, query.filter, std::nullopt, &calibration, &error)) {
    return {200, kHtml, ReportPage(yield, failures, calibration, query, Frame(true))};
  }
  return {503, "text/plain; charset=utf-8", "the record cannot be read: " + error};
}

}  // namespace lineview
