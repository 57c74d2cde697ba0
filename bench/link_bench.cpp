// The device link under load, headless, against in-process virtual units: how many input reports
// per second get from the unit's socket through the read thread and the input ring to the poll's
// drain with none lost; what one poll tick costs that drains a full ring; and how long a plugged
// unit waits for the tool's first command.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/zelvane_dlg.h"
#include "platform/headless/headless_host.h"
#include "tests/support/device_test_helpers.h"
#include "vunit/report_descriptor.h"
#include "vunit/virtual_unit.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

// A headless dialog and one virtual unit that streams nothing by itself, in a units directory of
// their own.
struct Bench {
  explicit Bench(const std::string& label) : unitsDir(dir.Path() + "/units"), host(OptionsForUnitsIn(unitsDir)) {
    vunit::UnitOptions o;
    o.dir = unitsDir;
    o.label = label;
    o.reportsPerSecond = 0;
    unit = std::make_unique<vunit::VirtualUnit>(o);
  }
  ~Bench() {
    dlg.reset();  // its threads end before the unit goes
    unit.reset();
  }
  TempDir dir;
  std::string unitsDir;
  HeadlessHost host;
  std::unique_ptr<vunit::VirtualUnit> unit;
  std::unique_ptr<CZelvaneDlg> dlg = std::make_unique<CZelvaneDlg>();
};

// A unit reduced to its sending side: it accepts the tool, sends its descriptor and then live
// reports as fast as the socket takes them, each send waiting for room, so none is dropped and
// every one is counted. What limits the rate is the tool's side of the socket.
class StreamingUnit {
 public:
  explicit StreamingUnit(const std::string& unitsDir) {
    std::filesystem::create_directories(unitsDir);
    std::filesystem::permissions(unitsDir, std::filesystem::perms::owner_all);
    char name[64];
    std::snprintf(name, sizeof name, "/%04x-b695-stream.sock", kVendorId);
    listener_ = BindSocketFile(unitsDir + name, /*listen=*/true);
    server_ = std::thread([this] { Serve(); });
  }
  ~StreamingUnit() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  void Stream(bool on) { streaming_ = on; }
  std::uint64_t Sent() const { return sent_.load(); }

 private:
  void Serve() {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    const Bytes descriptor = vunit::BuildReportDescriptor(11, 11);
    ::send(conn, descriptor.data(), descriptor.size(), MSG_NOSIGNAL);
    const std::uint8_t live[12] = {1, 0, 0x04, 0, 128, 0, 128, 0, 128, 0, 128, 9};  // sequential, lever mid-way
    while (!done_) {
      pollfd p{conn, POLLOUT, 0};
      if (!streaming_ || ::poll(&p, 1, 10) <= 0) {
        if (!streaming_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (::send(conn, live, sizeof live, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof live) sent_.fetch_add(1);
    }
    ::close(conn);
  }
  int listener_ = -1;
  std::thread server_;
  std::atomic<bool> done_{false}, streaming_{false};
  std::atomic<std::uint64_t> sent_{0};
};

// Reports per second through the whole input path, socket to poll drain, none lost. Arg 0: poll
// ticks back to back, the capacity of the path; arg 1: ticks at the program's pace, 30 ms apart
// in real time with the drain's 2 ms pause slept for real, where the 255-slot ring caps a tick.
void InputReportRate(benchmark::State& st) {
  const bool paced = st.range(0) == 1;
  TempDir dir;
  const std::string unitsDir = dir.Path() + "/units";
  StreamingUnit unit(unitsDir);
  HeadlessHost host(OptionsForUnitsIn(unitsDir));
  CZelvaneDlg dlg;
  dlg.Create(host);
  host.RunFor(3000);  // connected, post-connect reads queued (nobody answers them)
  if (paced) host.SetSleepHook([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
  for (UINT_PTR id : {kTimerConnectionCheck, kTimerBlink}) host.KillTimer(id);

  for (auto _ : st) {
    const std::uint64_t sentBefore = unit.Sent();
    const std::uint64_t readBefore = dlg.m_nReportsRead.load();
    unit.Stream(true);
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() < start + std::chrono::seconds(paced ? 3 : 2)) {
      host.RunFor(30);
      if (paced) std::this_thread::sleep_until(next += std::chrono::milliseconds(30));
    }
    unit.Stream(false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t counted = dlg.m_nReportsRead.load() - readBefore;
    // What was sent but not counted yet is on its way, not lost: let the path drain and compare.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (dlg.m_nReportsRead.load() - readBefore < unit.Sent() - sentBefore && Clock::now() < deadline) {
      host.RunFor(30);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.RunFor(30);
    st.counters["reports_per_s"] = static_cast<double>(counted) / seconds;
    st.counters["sent"] = static_cast<double>(unit.Sent() - sentBefore);
    st.counters["lost"] = static_cast<double>(unit.Sent() - sentBefore) - static_cast<double>(dlg.m_nReportsRead.load() - readBefore);
    st.counters["ring_left"] = (dlg.m_nInWrite.load() - dlg.m_nInRead.load() + kInRingSlots) % kInRingSlots;
  }
  dlg.OnClose();
}

// The flood fault: the unit offers 10,000 live reports per second whatever the tool does and drops
// those that find its socket full, as on USB. Ticks at the program's pace; the reports that the
// unit got out and the tool counted are measured, what it dropped is what the rate promised less.
void FloodAtProgramPace(benchmark::State& st) {
  Bench b("flood");
  b.unit->Plug();
  b.dlg->Create(b.host);
  b.host.RunFor(3000);
  b.host.SetSleepHook([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
  for (int id : {kTimerConnectionCheck, kTimerBlink}) b.host.KillTimer(id);
  for (auto _ : st) {
    const std::uint64_t sentBefore = b.unit->CurrentConnection().sent;
    const std::uint64_t readBefore = b.dlg->m_nReportsRead.load();
    b.unit->SetFault(vunit::Fault::Flood, true);
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() < start + std::chrono::seconds(3)) {
      b.host.RunFor(30);
      std::this_thread::sleep_until(next += std::chrono::milliseconds(30));
    }
    b.unit->SetFault(vunit::Fault::Flood, false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (b.dlg->m_nReportsRead.load() - readBefore < b.unit->CurrentConnection().sent - sentBefore &&
           Clock::now() < deadline) {
      b.host.RunFor(30);
    }
    const double sent = static_cast<double>(b.unit->CurrentConnection().sent - sentBefore);
    const double counted = static_cast<double>(b.dlg->m_nReportsRead.load() - readBefore);
    st.counters["offered_per_s"] = vunit::kFloodRate;
    st.counters["sent_per_s"] = sent / seconds;
    st.counters["counted_per_s"] = counted / seconds;
    st.counters["lost_after_sending"] = sent - counted;
  }
}

// One poll tick that drains a full input ring (255 live reports) in the Calibrate Sequential step,
// each report decoded and handed to the capture, then the frame drawn.
void PollTickFullRing(benchmark::State& st) {
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  for (UINT_PTR id : {kTimerPoll, kTimerConnectionCheck, kTimerBlink}) host.KillTimer(id);
  constexpr std::uint16_t kLength = 12;
  dlg.m_hidCaps = {kLength, kLength};
  for (int i = 0; i < kInRingSlots; ++i) dlg.m_ppInRing[i] = std::make_unique<std::uint8_t[]>(kLength);
  for (int i = 0; i < kOutRingSlots; ++i) dlg.m_ppOutRing[i] = std::make_unique<std::uint8_t[]>(kLength);
  dlg.m_bDeviceFound = true;
  dlg.EnableDeviceControls(true);
  host.SetCheck(IDC_STEP_CALIB_SEQUENTIAL, BST_CHECKED);
  dlg.m_dwIntensityChangeTime = host.timeGetTime() - 100000;
  dlg.m_byAxisMin = 255;  // as the capture reset leaves it: nothing captured yet
  dlg.m_byAxisMax = 0;

  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < kInRingSlots - 1; ++i) {
      const std::int32_t w = dlg.m_nInWrite.load();
      const auto lever = static_cast<std::uint8_t>(60 + (n++ % 120));  // clear of the ends: no step-down
      const std::uint8_t live[kLength] = {1, 0, 0x04, 0, lever, 0, lever, 0, lever, 0, lever, 9};
      std::memcpy(dlg.m_ppInRing[w].get(), live, kLength);
      dlg.m_nInWrite.store((w + 1) % kInRingSlots);
    }
    st.ResumeTiming();
    dlg.OnTimer(kTimerPoll);
  }
  st.counters["ns_per_report"] = benchmark::Counter(static_cast<double>(st.iterations()) * (kInRingSlots - 1),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// From the unit's socket listening to the tool's first output report handled by it, the connection check
// called at once. The notification path is left out: in the program, timer 2 runs the check 500 ms
// after the last device notification, which comes within a few ms of the socket file appearing.
void PlugToFirstCommand(benchmark::State& st) {
  Bench b("latency");
  b.dlg->Create(b.host);
  for (UINT_PTR id : {kTimerPoll, kTimerConnectionCheck, kTimerBlink}) b.host.KillTimer(id);
  std::vector<double> us;
  for (auto _ : st) {
    const std::uint64_t handled = b.unit->ReportsHandled();
    b.unit->Plug();
    const auto t0 = Clock::now();
    b.dlg->CheckDeviceConnection();
    if (!b.unit->WaitForReports(handled + 1, std::chrono::seconds(3))) st.SkipWithError("no command reached the unit");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    st.PauseTiming();
    b.unit->Unplug();
    b.dlg->CheckDeviceConnection();
    st.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace

BENCHMARK(InputReportRate)->ArgName("paced")->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FloodAtProgramPace)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PollTickFullRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlugToFirstCommand)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
