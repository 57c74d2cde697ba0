// The production record at line scale: events uploaded per second to a PostgreSQL server in
// batches of several sizes (scripts/bench starts a throwaway server with pg_virtualenv; without
// one, HBCAL_BENCH_PG unset, the upload benchmark says so and is skipped), and hbcal-records'
// reads over a bench file of one million events.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "record/facts.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/store.h"
#include "record/uploader.h"
#include "record/uuid.h"
#include "records/commands.h"

namespace {

constexpr std::int64_t kStart = 1797292800000;  // 2026-12-15 UTC
constexpr int kAppendBatch = 5000;

// A run as a bench makes it: start, two saves, two tests, the end; every fifth unit fails its
// first handbrake test and comes back. Seven events a run, a minute apart.
void AddRun(std::vector<record::Event>& out, int run, const std::string& station, std::int64_t t) {
  const std::string run_id = record::NewUuidV7(t);
  const auto add = [&](std::string_view type, nlohmann::json data) {
    record::Event e;
    e.event_id = record::NewUuidV7(t);
    e.run_id = run_id;
    e.station = station;
    e.time_ms = t;
    e.time_zone = "Europe/Prague";
    e.tool_version = "1.12";
    e.tool_build = "bench";
    e.operator_name = "op" + std::to_string(run % 7);
    e.type = type;
    e.data = std::move(data);
    out.push_back(std::move(e));
    t += 60'000;
  };
  record::UnitFacts unit;
  unit.serial = "HB" + std::to_string(run - (run % 5 == 1 ? 1 : 0));  // the retest of the one before
  add(record::kRunStarted, record::RunStartedData(unit));
  record::CalibrationFacts save;
  save.writes = {{0x806A, {1, 2, 3, 4}}};
  add(record::kCalibrationSaved, record::CalibrationSavedData(save));
  record::TestFacts test;
  add(record::kTestResult, record::TestResultData(test));
  save.handbrake = true;
  add(record::kCalibrationSaved, record::CalibrationSavedData(save));
  test.handbrake = true;
  test.outcome = run % 5 == 0 ? record::TestOutcome::Fail : record::TestOutcome::Pass;
  add(record::kTestResult, record::TestResultData(test));
  add(record::kRunEnded, record::RunEndedData(record::EndReason::Unplugged));
}

// A bench file of at least `events` events at four stations, made once and kept beside the build.
std::string RecordOf(std::int64_t events) {
  const std::string path = "bench-records-" + std::to_string(events) + ".sqlite";
  if (std::filesystem::exists(path)) return path;
  const std::string partial = path + ".partial";
  std::filesystem::remove(partial);
  record::StoreResult result;
  auto store = record::Store::Open(partial, result);
  if (!store) return {};
  std::vector<record::Event> batch;
  std::int64_t made = 0;
  for (int run = 0; made < events; ++run) {
    AddRun(batch, run, "line1-bench" + std::to_string(run % 4), kStart + run * 90'000LL);
    if (batch.size() >= kAppendBatch || made + static_cast<std::int64_t>(batch.size()) >= events) {
      made += static_cast<std::int64_t>(batch.size());
      if (!store->Append(batch).Ok()) return {};
      batch.clear();
    }
  }
  store.reset();
  std::filesystem::rename(partial, path);
  return path;
}

// Output that is counted and dropped: what the reader holds, not what a terminal would.
class CountingBuffer : public std::streambuf {
 public:
  std::int64_t bytes = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) ++bytes;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += n;
    return n;
  }
};

// The process's resident memory now, in MB.
double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// hbcal-records' reads over a bench file of a million events (143,000 runs at four stations), each
// one query over the file's runs; export and verify walk the events. "out_bytes": what the command
// wrote; "rss_mb": the process's resident memory after it, the output dropped as it came.
void ReadOverMillion(benchmark::State& state, const std::string& command) {
  const std::string path = RecordOf(1'000'000);
  if (path.empty()) return state.SkipWithError("cannot make the bench file");
  const records::Window day{.since = records::ParseTimeArg("2026-12-20"), .until = records::ParseTimeArg("2026-12-21")};
  CountingBuffer counted;
  std::int64_t written = 0;
  for (auto _ : state) {
    std::string error;
    auto source = records::OpenLocalRecord(path, &error);
    if (!source) return state.SkipWithError(error.c_str());
    std::ostream out(&counted);
    std::ostringstream err;
    const records::Output table{out, err, false}, json{out, err, true};
    const int code = command == "yield --by day"       ? records::Yield(*source, records::YieldGroup::kDay, table)
                     : command == "yield --by station" ? records::Yield(*source, records::YieldGroup::kStation, table)
                     : command == "yield a day"
                         ? records::Yield(*source, records::YieldGroup::kDay, table, {.window = day})
                     : command == "list"                ? records::ListRuns(*source, {}, table)
                     : command == "--json list"         ? records::ListRuns(*source, {}, json)
                     : command == "list a day"          ? records::ListRuns(*source, {.window = day}, table)
                     : command == "list --serial"       ? records::ListRuns(*source, {.serial = "hb105"}, table)
                     : command == "history"             ? records::History(*source, "hb105", table)
                     : command == "status"              ? records::Status(path, "", {}, table)
                     : command == "export --format csv" ? records::ExportCsv(*source, table)
                     : command == "export a day jsonl"  ? records::ExportJsonLines(*source, table, day)
                                                        : records::Verify(*source, table);
    if (code != records::kExitOk) state.SkipWithError(err.str().c_str());
    written = counted.bytes;
    counted.bytes = 0;
  }
  state.counters["events"] = 1'000'000;
  state.counters["out_bytes"] = static_cast<double>(written);
  state.counters["rss_mb"] = ResidentMb();
}
BENCHMARK_CAPTURE(ReadOverMillion, yield_by_day, std::string("yield --by day"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, yield_by_station, std::string("yield --by station"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, yield_a_day, std::string("yield a day"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, list, std::string("list"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, list_json, std::string("--json list"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, list_a_day, std::string("list a day"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, list_serial, std::string("list --serial"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, history, std::string("history"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, status, std::string("status"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, export_csv, std::string("export --format csv"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, export_a_day_jsonl, std::string("export a day jsonl"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadOverMillion, verify, std::string("verify"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Uploads 20,000 pending events to an empty server table per iteration; batch size from the arg.
void UploadEvents(benchmark::State& state) {
  if (std::getenv("HBCAL_BENCH_PG") == nullptr) {
    return state.SkipWithError("no PostgreSQL server: scripts/bench runs this under pg_virtualenv");
  }
  constexpr std::int64_t kEvents = 20'000;
  const std::string path = RecordOf(kEvents);
  std::string error;
  auto conn = record::PgConnection::Connect("postgresql:///postgres", &error);
  if (!conn || !record::InitServerSchema(*conn).ok) return state.SkipWithError(("server: " + error).c_str());
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    conn->Exec("TRUNCATE hbcal.events", &error);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM uploads", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    record::UploaderOptions options;
    options.store_path = path;
    options.server_url = "postgresql:///postgres";
    options.batch_size = static_cast<int>(state.range(0));
    record::Uploader uploader(options);
    state.ResumeTiming();
    const auto pass = uploader.UploadPending();
    if (!pass.ok || pass.sent < kEvents) return state.SkipWithError(("upload: " + pass.error).c_str());
    sent += pass.sent;
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(UploadEvents)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
