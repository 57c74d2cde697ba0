// The line view's pages over a whole line's record: each page worked out from the server (the
// queries and the page, nothing kept from before), over the last week and over the whole line.
// Runs after line_bench has made the line (10,000,000 events of 20 benches over two years) in the
// database hbcal_line; scripts/bench --line runs both.
//
// Figures for people: nothing passes or fails on them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lineview/commands.h"
#include "lineview/request.h"
#include "lineview/service.h"
#include "record/pg_connection.h"

namespace {

constexpr std::int64_t kLineStart = 1734220800000;  // 2024-12-15 UTC, as line_bench makes it
constexpr std::int64_t kTwoYearsMs = 730LL * 24 * 3600 * 1000;
constexpr std::int64_t kLineEnd = kLineStart + kTwoYearsMs;
constexpr std::int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
constexpr std::int64_t kApartMs = 60'000;  // between two pages: nothing kept is current any more

const char* Url() { return "postgresql:///hbcal_line?sslmode=disable"; }

bool LineMade() {
  std::string error;
  auto conn = record::PgConnection::Connect(Url(), &error);
  if (!conn) return false;
  record::PgResult r = conn->Query("SELECT count(*) > 0 FROM hbcal.runs", {}, &error);
  return r && PQntuples(r.get()) == 1 && std::string(PQgetvalue(r.get(), 0, 0)) == "t";
}

// A service whose clock stands at the line's end and moves on a minute at each page.
std::unique_ptr<lineview::LineService> Service(std::int64_t* now) {
  lineview::ServiceOptions options;
  options.server = Url();
  options.config.time_zone = "Europe/Prague";
  options.now_ms = [now] { return *now += kApartMs; };
  std::string error;
  if (!lineview::ReadWebFiles(lineview::WebDir(), HBCAL_CHART_JS, &options.files, &error)) return nullptr;
  return std::make_unique<lineview::LineService>(std::move(options));
}

void Page(benchmark::State& state, const std::string& target, bool week) {
  static const bool made = std::getenv("HBCAL_BENCH_PG") != nullptr && LineMade();
  if (!made) {
    state.SkipWithError("no line in the server (scripts/bench --line makes it with line_bench first)");
    return;
  }
  std::int64_t now = kLineEnd;
  auto service = Service(&now);
  if (!service) {
    state.SkipWithError("the line view's files are missing (HBCAL_WEB_DIR)");
    return;
  }
  std::string full = target;
  if (week) full += (target.find('?') == std::string::npos ? "?" : "&") + std::string("since=2026-12-08Z&until=2026-12-15Z");
  else if (target != "/" && target.rfind("/unit/", 0) != 0 && target != "/benches") {
    full += (target.find('?') == std::string::npos ? "?" : "&") + std::string("since=2024-12-15Z");
  }
  const auto parsed = lineview::ParseRequest("GET", full);
  if (!std::holds_alternative<lineview::PageRequest>(parsed)) {
    state.SkipWithError(("not a request: " + full).c_str());
    return;
  }
  const auto& request = std::get<lineview::PageRequest>(parsed);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const lineview::Answer answer = service->Respond(request);
    if (answer.status != 200) {
      state.SkipWithError(("status " + std::to_string(answer.status) + ": " + answer.body.substr(0, 200)).c_str());
      return;
    }
    bytes = answer.body.size();
  }
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024;
}

void Register(const std::string& name, const std::string& target, bool week) {
  benchmark::RegisterBenchmark(name.c_str(), [target, week](benchmark::State& s) { Page(s, target, week); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  Register("board", "/", false);
  Register("benches", "/benches", false);
  Register("unit SERIAL", "/unit/SYN00000999947", false);
  for (const char* page : {"/yield", "/failures", "/calibration", "/calibration?station=bench-07"}) {
    Register(std::string(page) + " (last week)", page, true);
    Register(std::string(page) + " (whole line)", page, false);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
