// One whole frame of the live view (graph, labels, button boxes), in the headless back end and in
// the Qt window offscreen, in three states. Each frame is timed on its own so that the tail (p99)
// is reported beside the mean: the frame must fit well inside the 30 ms poll, every time.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "app/zelvane_dlg.h"
#include "bench/latency_counters.h"
#include "platform/headless/headless_host.h"
#include "platform/qt/qt_dialog_host.h"

namespace {

using namespace platform;

enum class State { NoDevice, CalibrationWithMarkers, HandbrakeTest };

void Prepare(CZelvaneDlg& dlg, DialogHost& host, State state) {
  // The timers would draw frames of their own between ours.
  for (UINT_PTR id : {kTimerPoll, kTimerConnectionCheck, kTimerBlink}) host.KillTimer(id);
  if (state == State::NoDevice) return;
  dlg.m_bDeviceFound = true;
  dlg.EnableDeviceControls(true);
  dlg.m_nSwitchTo = 0;
  dlg.m_dwIntensityChangeTime = host.timeGetTime() - 100000;
  dlg.m_byDevTopRestPos = 228;
  dlg.m_byDevHbGainCode = 1;
  if (state == State::CalibrationWithMarkers) {
    host.SetCheck(IDC_STEP_CALIB_SEQUENTIAL, BST_CHECKED);
    host.SetCheck(IDC_CHECK_SEQUENTIAL, BST_CHECKED);
    dlg.m_byAxisMin = 25;
    dlg.m_byAxisMax = 230;
    dlg.m_byUpPos = 178;
    dlg.m_byDownPos = 76;
    dlg.m_byAxis = 140;
    dlg.m_bySeqGainCode = 47;
  } else {
    host.SetCheck(IDC_STEP_TEST_HANDBRAKE, BST_CHECKED);
    host.SetCheck(IDC_CHECK_HANDBRAKE, BST_CHECKED);
    dlg.m_nTestButton = 2;
    dlg.m_nAxisTestStep = 20;
    dlg.m_byAxis = 150;
  }
}

// Runs frames, timing each; frame() may move the lever so that labels and pixels change.
template <typename Frame>
void TimeFrames(benchmark::State& st, Frame frame) {
  std::vector<double> us;
  us.reserve(4096);
  int n = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    frame(n++);
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  SetLatencyCounters(st, std::move(us));
}

void HeadlessFrame(benchmark::State& st) {
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  Prepare(dlg, host, static_cast<State>(st.range(0)));
  TimeFrames(st, [&](int n) {
    dlg.m_byAxis = static_cast<std::uint8_t>(100 + n % 50);
    dlg.DrawLiveView();
  });
}

QApplication& App() {
  static int argc = 1;
  static char name[] = "hbcal_bench";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

void QtFrame(benchmark::State& st) {
  App();
  QtHostOptions options;
  options.watchDevices = false;
  options.useUdev = false;
  QtDialogHost host(options);
  CZelvaneDlg dlg;
  dlg.Create(host);
  host.Show();
  QCoreApplication::processEvents();
  Prepare(dlg, host, static_cast<State>(st.range(0)));
  // A frame is what the poll tick costs the window: the drawing and the repaints it causes.
  TimeFrames(st, [&](int n) {
    dlg.m_byAxis = static_cast<std::uint8_t>(100 + n % 50);
    dlg.DrawLiveView();
    QCoreApplication::processEvents();
  });
  dlg.OnClose();
}

}  // namespace

BENCHMARK(HeadlessFrame)->ArgName("state")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(QtFrame)->ArgName("state")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The offscreen platform's notes (no raise(), no runtime directory) would bury the table.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
