// Whatever a unit sends lands in the input ring: live reports and memory replies with any bytes,
// any tag and any length. The poll tick must take all of it in whatever step is selected and on
// either board, through the capture, the step-down, the frame evaluation and the reply handlers.
//
// Input: step, board and options, input report length, clock start; then a run of items: a byte
// below 0x80 is a report of that many bytes, which follow; a byte from 0x80 lets (byte - 0x80) x
// 20 ms pass on the virtual clock with the dialog's timers running (10 s in all at most), or at
// 0x80 runs one poll tick at once. One more tick ends the input.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "fuzz/connected_dialog.h"
#include "fuzz/fuzz_input.h"

namespace {

// No step selected, then the step radios in step order.
constexpr std::array<int, 6> kSteps{0,
                                    IDC_STEP_SET_SERIAL,
                                    IDC_STEP_CALIB_SEQUENTIAL,
                                    IDC_STEP_TEST_SEQUENTIAL,
                                    IDC_STEP_CALIB_HANDBRAKE,
                                    IDC_STEP_TEST_HANDBRAKE};
constexpr std::uint8_t kBoardB699 = 0x01;
constexpr std::uint8_t kFineTune = 0x02;
constexpr std::uint8_t kNoPostConnect = 0x04;  // stay as just connected, before the stored values are read
// Virtual time an input may let pass: the longest timer (the 3 s serial number time-out) and the
// blinking and settle times all fit, twice over.
constexpr unsigned kVirtualTimeBudgetMs = 10'000;

void Tick(ConnectedDialog& d) {
  d.dlg.OnTimer(kTimerPoll);
  // Nothing else writes the ring here: a tick leaves it empty, having taken in or dropped it all.
  if (d.dlg.m_nInRead.load() != d.dlg.m_nInWrite.load()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int step = kSteps[in.Byte() % kSteps.size()];
  const std::uint8_t board = in.Byte();
  const auto inputLength = static_cast<std::uint16_t>(kMinReportLength + in.Byte() % 53);
  platform::HeadlessOptions options;
  // 0: the usual start; otherwise that many seconds before the millisecond clock wraps.
  if (const std::uint8_t clock = in.Byte(); clock != 0) options.startTime = 0u - clock * 1000u;

  ConnectedDialog d(inputLength, options);
  if (board & kBoardB699) d.dlg.m_wBootPID = kBootPidB699;
  if (!(board & kNoPostConnect)) d.dlg.OnPostConnectTimer();
  if (step != 0) d.dlg.OnCommand(step);
  if (board & kFineTune) d.host.SetCheck(IDC_FINE_TUNE, platform::BST_CHECKED);

  unsigned budgetMs = kVirtualTimeBudgetMs;
  while (!in.Empty()) {
    const std::uint8_t item = in.Byte();
    if (item == 0x80) {
      Tick(d);
    } else if (item > 0x80) {
      // Every timer of the dialog fits into a few seconds; more virtual time only repeats ticks
      // and frames, and slowed inputs down to tens of seconds each.
      const unsigned wait = std::min<unsigned>((item - 0x80) * 20u, budgetMs);
      budgetMs -= wait;
      if (wait != 0) d.host.RunFor(wait);
    } else {
      const std::span<const std::uint8_t> report = in.Take(item);
      if (!d.Push(report)) {
        Tick(d);
        d.Push(report);
      }
    }
  }
  Tick(d);
  return 0;
}
