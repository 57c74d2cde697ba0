// The production record's costs: events committed per second to the bench's file with
// synchronous=FULL (one event per transaction, as the dialog's events come, and in batches, as
// a backlog is written), one event handed over as the dialog does, and the poll tick's p99 with
// recording on and off, with events crowded and at a rate nearer a bench's. The file lives in a
// scratch directory under the current directory (a real disk, not a tmpfs where fsync is free)
// unless HBCAL_BENCH_DIR names another.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/zelvane_dlg.h"
#include "bench/latency_counters.h"
#include "platform/headless/headless_host.h"
#include "record/recorder.h"
#include "record/store.h"
#include "tests/record/record_test_support.h"

namespace {

using namespace platform;

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("HBCAL_BENCH_DIR");
    std::string pattern = (std::filesystem::path(base ? base : ".") / "record-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

record::Event BenchEvent(int n) {
  record::Event e = TestEvent("bench", n);
  e.type = "calibration_saved";
  e.data = {{"kind", "handbrake"}, {"intensity_code", 47}, {"positions", {{"rest", 228}, {"trigger", 90}, {"end", 30}}},
            {"flags_before", 8}, {"flags_after", 88},
            {"writes", {{{"address", 32884}, {"bytes", "2f"}}, {{"address", 32881}, {"bytes", "3f"}},
                        {{"address", 32886}, {"bytes", "0100e4280e000000"}}, {{"address", 32775}, {"bytes", "58"}}}}};
  return e;
}

void CommitEvents(benchmark::State& st) {
  const auto batch = static_cast<int>(st.range(0));
  ScratchDir dir;
  record::StoreResult r;
  auto store = record::Store::Open(dir.Path() + "/records.sqlite", r);
  if (!store) {
    st.SkipWithError(r.detail.c_str());
    return;
  }
  int n = 0;
  for (auto _ : st) {
    std::vector<record::Event> events;
    for (int i = 0; i < batch; ++i) events.push_back(BenchEvent(n++));
    if (!store->Append(events).Ok()) st.SkipWithError("append failed");
  }
  st.counters["events_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// Poll ticks in a sequential test, each timed alone; every fail_every-th ends the test with FAIL,
// which with recording on records a test_result while the writer commits the ones before. Every
// 16th is far more than a bench makes (a unit's whole run makes about six events, over thousands of
// ticks); every 640th is one event in about 19 s of ticks, still more than a bench makes.
void PollTickWithTestResult(benchmark::State& st) {
  const bool recording = st.range(0) != 0;
  const int failEvery = static_cast<int>(st.range(1));
  ScratchDir dir;
  std::unique_ptr<record::Recorder> recorder;
  if (recording) {
    record::RecorderOptions o;
    o.path = dir.Path() + "/records.sqlite";
    o.station = "bench";
    o.operatorName = "operator";
    recorder = std::make_unique<record::Recorder>(o);
  }
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.UseRecorder(recorder.get());
  dlg.Create(host);
  for (UINT_PTR id : {kTimerPoll, kTimerConnectionCheck, kTimerBlink}) host.KillTimer(id);
  dlg.m_hidCaps = {12, 12};
  for (int i = 0; i < kInRingSlots; ++i) dlg.m_ppInRing[i] = std::make_unique<std::uint8_t[]>(12);
  for (int i = 0; i < kOutRingSlots; ++i) dlg.m_ppOutRing[i] = std::make_unique<std::uint8_t[]>(12);
  dlg.m_bDeviceFound = true;
  dlg.EnableDeviceControls(true);
  host.SetCheck(IDC_CHECK_SEQUENTIAL, BST_CHECKED);
  const std::uint8_t live[12] = {1, 0x02, 0x04, 0, 128, 0, 128, 0, 128, 0, 128, 67};  // "+" pressed, sequential

  std::vector<double> us;
  us.reserve(1 << 16);
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const bool fail = n++ % failEvery == 0;
    dlg.OnStepTestSequential();
    dlg.m_nTestCount = fail ? 1 : 0;  // "-" pressed once: "+" now is out of turn
    dlg.m_dwIntensityChangeTime = host.timeGetTime() - 100000;
    dlg.m_nOutRead.store(dlg.m_nOutWrite.load());
    const std::int32_t w = dlg.m_nInWrite.load();
    std::copy(live, live + 12, dlg.m_ppInRing[w].get());
    dlg.m_nInWrite.store((w + 1) % kInRingSlots);
    host.ClearTraces();
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    dlg.PollTick();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (dlg.m_nResult != -1) st.SkipWithError("no test failed");
  SetLatencyCounters(st, std::move(us));
  if (recorder) {
    recorder->WaitWritten(std::chrono::seconds(60));
    st.counters["recorded"] = static_cast<double>(recorder->GetCounts().written);
  }
}

// One event handed to the Recorder as the dialog hands it, timed alone on the calling thread, with
// a 30 ms pause before each as between two ticks, so that the writer thread is asleep each time,
// as it is in the program.
void HandOverEvent(benchmark::State& st) {
  ScratchDir dir;
  record::RecorderOptions o;
  o.path = dir.Path() + "/records.sqlite";
  o.station = "bench";
  o.operatorName = "operator";
  record::Recorder recorder(o);
  record::TestFacts facts;
  facts.outcome = record::TestOutcome::Fail;
  facts.button = 1;
  facts.expectedButton = 0;
  facts.presses = 1;
  std::vector<double> us;
  for (auto _ : st) {
    st.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    recorder.TestResult(facts);
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  SetLatencyCounters(st, std::move(us));
  if (!recorder.WaitWritten(std::chrono::seconds(60))) st.SkipWithError("events left unwritten");
}

}  // namespace

BENCHMARK(HandOverEvent)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(CommitEvents)->ArgName("batch")->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PollTickWithTestResult)
    ->ArgNames({"recording", "fail_every"})
    ->ArgsProduct({{0, 1}, {16, 640}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

BENCHMARK_MAIN();
