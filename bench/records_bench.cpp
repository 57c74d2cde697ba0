// The production record at line scale: events uploaded per second to a PostgreSQL server in
// batches of several sizes (scripts/bench starts a throwaway server with pg_virtualenv; without
// one, HBCAL_BENCH_PG unset, the upload benchmark says so and is skipped), and hbcal-records'
// yield, list and verify over a bench file of one million events.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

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

void CommandOverMillion(benchmark::State& state, const char* name) {
  const std::string path = RecordOf(1'000'000);
  if (path.empty()) return state.SkipWithError("cannot make the bench file");
  for (auto _ : state) {
    std::string error;
    auto source = records::OpenLocalRecord(path, &error);
    std::ostringstream out, err;
    const records::Output o{out, err, false};
    const std::string command = name;
    const int code = command == "yield" ? records::Yield(*source, records::YieldGroup::kDay, o)
                     : command == "list" ? records::ListRuns(*source, {}, o)
                                         : records::Verify(*source, o);
    if (code != records::kExitOk) state.SkipWithError(err.str().c_str());
    benchmark::DoNotOptimize(out.str().size());
  }
  state.counters["events"] = 1'000'000;
}
BENCHMARK_CAPTURE(CommandOverMillion, yield, "yield")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(CommandOverMillion, list, "list")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(CommandOverMillion, verify, "verify")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
