#pragma once
// What hbcal-records serve answers: each page of the line view, worked out from the record and
// kept while the record has not changed, so that many screens cost one query an interval.
//
// One read at a time goes to the record (one connection; the calendar's zone is the process's),
// and an answer that is still current is given without one: an answer is current for
// kFreshMs, and after that for as long as the record's newest change (ChangeQuery) is the one it
// was worked out at, at most kLongestMs (a transaction that took its time may commit an event
// older than the newest one seen). A record that cannot be read is opened again at the next
// request after kReopenMs; its pages say that it cannot be read meanwhile, with 503.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lineview/chain_watch.h"
#include "lineview/line_config.h"
#include "lineview/pages.h"
#include "lineview/request.h"
#include "records/record_source.h"

namespace lineview {

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The view's own files, read once at the start.
struct WebFiles {
  std::string css, line_js, chart_js;
};
// line.css and line.js from web_dir, chart.min.js from chart_js; false with the reason.
bool ReadWebFiles(const std::string& web_dir, const std::string& chart_js, WebFiles* files, std::string* error);

struct ServiceOptions {
  std::string server;   // the records server's URL, or
  std::string records;  // a bench's file
  LineConfig config;
  WebFiles files;
  std::function<std::int64_t()> now_ms;  // the clock
  // How often the chains are walked for the benches page; zero: never (a report).
  std::chrono::milliseconds chain_interval{0};
};

class LineService {
 public:
  static constexpr std::int64_t kFreshMs = 2000;
  static constexpr std::int64_t kLongestMs = 10000;
  static constexpr std::int64_t kReopenMs = 2000;
  static constexpr std::size_t kMaxAnswers = 256;

  explicit LineService(ServiceOptions options);
  ~LineService();
  // From any thread.
  lineview::Answer Respond(const PageRequest& request);
  // The report of the request's window and station: yield, failures and calibration in one page
  // with its style and scripts inlined. 503 when the record cannot be read.
  lineview::Answer Report(const PageRequest& request);

 private:
  struct Kept {
    lineview::Answer answer;
    std::int64_t made_ms = 0;
    std::string change;
  };
  lineview::Answer Work(const PageRequest& request, std::int64_t now_ms);
  lineview::Answer Page(const PageRequest& request, std::int64_t now_ms, std::string* error);
  bool KnownStation(const std::string& station, std::string* error);
  bool Open(std::int64_t now_ms, std::string* error);
  std::string Change(std::int64_t now_ms);
  PageFrame Frame(bool inline_assets = false);
  PageQuery QueryOf(const PageRequest& request, const LineClock& clock);
  LineClock Clock(std::int64_t now_ms);

  ServiceOptions options_;
  std::mutex mutex_;
  std::unique_ptr<records::RecordSource> source_;
  std::int64_t opened_ms_ = 0;
  std::string open_error_;  // why it could not be opened last
  std::string change_;
  std::int64_t change_ms_ = -1;
  std::unique_ptr<records::DayCutter> cutter_;
  std::string zone_;
  std::map<std::string, Kept> kept_;
  std::unique_ptr<ChainWatch> chains_;
};

}  // namespace lineview
