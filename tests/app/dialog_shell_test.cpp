// The main dialog's life: construction, initialisation, keys, timers, closing.
#include <gtest/gtest.h>

#include "tests/support/dialog_fixture.h"

using namespace platform;

namespace {

// The value labels as they read while no reading is known, with "---" in place of the number. The
// texts are compared whole, so a change of wording in the dialog has to be made here too.
const std::vector<std::pair<int, std::wstring>> kResetLabels{
    {IDC_LABEL_HB_REST, L"Top(rest): ---"},
    {IDC_LABEL_HB_TRIGGER, L"(!) / Button 3: ---"},
    {IDC_LABEL_HB_END, L"End: ---"},
    {IDC_LABEL_SEQ_UP, L"- / Button 1: ---"},
    {IDC_LABEL_SEQ_DOWN, L"+ / Button 2: ---"},
    {IDC_LABEL_SEQ_GAIN, L"Gain: ---"},
    {IDC_LABEL_HB_GAIN, L"Gain: ---"},
};

// Pins the state before any window exists. Three members start with values of their own:
// m_nSwitchTo at -1, delayIntensityChange at 600 and the icon id. The other members checked here
// must be zero, null or empty.
TEST(DialogConstruction, StartsZeroedButForTheConstructorValues) {
  CZelvaneDlg dlg;
  EXPECT_EQ(dlg.m_nSwitchTo, -1);
  EXPECT_EQ(dlg.delayIntensityChange, 600u);
  EXPECT_EQ(dlg.m_hIcon, IDR_MAINFRAME);

  EXPECT_EQ(dlg.m_pDirectInput, nullptr);
  EXPECT_EQ(dlg.m_pDevice, nullptr);
  EXPECT_FALSE(dlg.m_bDeviceFound);
  EXPECT_TRUE(dlg.m_szDevicePath.empty());
  EXPECT_EQ(dlg.m_hReadStopEvent, nullptr);
  EXPECT_EQ(dlg.m_hWriteStopEvent, nullptr);
  EXPECT_EQ(dlg.m_hDevice, nullptr);
  EXPECT_EQ(dlg.m_ppInRing, nullptr);
  EXPECT_EQ(dlg.m_ppOutRing, nullptr);
  EXPECT_FALSE(dlg.m_hReadThread.joinable());
  EXPECT_FALSE(dlg.m_hWriteThread.joinable());
  // The four ring indices are atomics, so each is loaded into a plain int before it can share a
  // list with the other counters.
  for (int v : {dlg.m_nInWrite.load(), dlg.m_nOutRead.load(), dlg.m_nInRead.load(), dlg.m_nOutWrite.load(),
                dlg.m_nFirmwareVersion, dlg.m_nIntensity, dlg.m_nBlinkCount, dlg.m_nTestButton, dlg.m_nTestCount,
                dlg.m_nTestFailMask, dlg.m_nTestPassMask, dlg.m_nHoverMarker, dlg.m_nDragMarker, dlg.m_nAxisTestStep,
                dlg.m_nResult}) {
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(dlg.m_hidCaps.InputReportByteLength, 0);
  EXPECT_EQ(dlg.m_hidCaps.OutputReportByteLength, 0);
  EXPECT_EQ(dlg.m_byProductionFlags, 0);
  EXPECT_EQ(dlg.m_dwIntensityChangeTime, 0u);
  EXPECT_EQ(dlg.m_dwCalibWrittenTime, 0u);
  EXPECT_EQ(dlg.m_wBootPID, 0);
  EXPECT_EQ(dlg.m_anMarkerX, (std::array<std::int32_t, 5>{}));
  const DeviceStateBlock& block = dlg;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
  // Compares the base part byte by byte instead of field by field, so a field added to the block
  // later is covered without a new line here.
  for (std::size_t i = 0; i < sizeof(DeviceStateBlock); ++i) EXPECT_EQ(bytes[i], 0) << "block byte " << i;
}

// The offsets fix the layout: the three button bytes start at 18 and fill 18 to 20, the mode flag
// sits at 21, and the size of 22 leaves no padding behind it. Moving or widening a field breaks
// this test.
TEST(DialogConstruction, DeviceStateBlockIsTheTwentyTwoBytesFromAxisToHandbrakeMode) {
  EXPECT_EQ(sizeof(DeviceStateBlock), 22u);
  EXPECT_EQ(offsetof(DeviceStateBlock, m_byAxis), 0u);
  EXPECT_EQ(offsetof(DeviceStateBlock, m_abyButton), 18u);
  EXPECT_EQ(offsetof(DeviceStateBlock, m_bHandbrakeMode), 21u);
}

TEST(DialogConstruction, BlockResetClearsOnlyTheBlock) {
  CZelvaneDlg dlg;
  DeviceStateBlock& block = dlg;
  // Fills the block with a nonzero pattern, so that a field the reset misses keeps 0x5A and shows
  // up below. The members set next lie outside the block and get nonzero values, so that a reset
  // reaching too far would show as well.
  std::memset(static_cast<void*>(&block), 0x5A, sizeof block);
  dlg.m_nResult = -1;
  dlg.m_wBootPID = 0xB699;
  dlg.m_dwCalibWrittenTime = 1234;
  dlg.m_nAxisTestStep = 17;
  dlg.m_byProductionFlags = 0x5B;
  dlg.delayIntensityChange = 75;

  dlg.ResetDeviceStateBlock();

  EXPECT_EQ(dlg.m_byAxis, 0);
  EXPECT_EQ(dlg.m_byAxisMin, 0);
  EXPECT_EQ(dlg.m_byHbGainCode, 0);
  EXPECT_EQ(dlg.m_byDevHbGainCode, 0);
  EXPECT_EQ(dlg.m_abyButton, (std::array<std::uint8_t, 3>{}));
  EXPECT_FALSE(dlg.m_bHandbrakeMode);
  EXPECT_EQ(dlg.m_nResult, -1);
  EXPECT_EQ(dlg.m_wBootPID, 0xB699);
  EXPECT_EQ(dlg.m_dwCalibWrittenTime, 1234u);
  EXPECT_EQ(dlg.m_nAxisTestStep, 17);
  EXPECT_EQ(dlg.m_byProductionFlags, 0x5B);
  EXPECT_EQ(dlg.delayIntensityChange, 75u);
}

class DialogShellTest : public DialogFixture {};

TEST_F(DialogShellTest, InitDialogSetsUpTheWindowWithoutAUnit) {
  Start();

  EXPECT_EQ(host.GetWindowTitle(), L"Quenmar Handbrake Calibration Tool - v1.12 (Dec. 10, 2018)");
  EXPECT_EQ(host.BigIcon(), IDR_MAINFRAME);
  EXPECT_EQ(host.SmallIcon(), IDR_MAINFRAME);
  EXPECT_EQ(host.TimerPeriodRequested(), 1u);

  // The host logs stops along with starts, a stop having a period of 0. Only the starts are kept,
  // in the order they were made, which the index checks below rely on.
  std::vector<HeadlessHost::TimerCall> started;
  for (const auto& call : host.TimerCalls())
    if (call.elapseMs != 0) started.push_back(call);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].id, kTimerConnectionCheck);
  EXPECT_EQ(started[0].elapseMs, 500u);
  EXPECT_EQ(started[1].id, kTimerPoll);
  EXPECT_EQ(started[1].elapseMs, 30u);
  EXPECT_EQ(started[2].id, kTimerBlink);
  EXPECT_EQ(started[2].elapseMs, 600u);

  EXPECT_FALSE(host.IsWindowEnabled(IDC_CHECK_HANDBRAKE));
  EXPECT_FALSE(host.IsWindowEnabled(IDC_CHECK_SEQUENTIAL));
  for (const auto& [id, text] : kResetLabels) EXPECT_EQ(host.GetWindowText(id), text) << id;

  // Both rings exist after initialisation but their slots hold no buffers yet, as no unit has been
  // connected.
  ASSERT_NE(dlg.m_ppInRing, nullptr);
  ASSERT_NE(dlg.m_ppOutRing, nullptr);
  for (int i = 0; i < kInRingSlots; ++i) EXPECT_EQ(dlg.m_ppInRing[i], nullptr);
  for (int i = 0; i < kOutRingSlots; ++i) EXPECT_EQ(dlg.m_ppOutRing[i], nullptr);

  // Initialisation has moved the prompt state from the constructor's -1 to 0, the state whose
  // prompt text is empty.
  EXPECT_EQ(dlg.m_nSwitchTo, 0);
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"");
  EXPECT_FALSE(host.IsWindowEnabled(IDC_NEXT_SAVE));
  EXPECT_EQ(dlg.m_nDragMarker, -1);
  EXPECT_EQ(dlg.m_nHoverMarker, 0);
  EXPECT_NE(dlg.m_pDirectInput, nullptr);
  EXPECT_FALSE(dlg.m_bDeviceFound);

  // The first check found nothing: the device controls are disabled, no transport runs.
  for (int id : {IDC_GROUP_AXIS, IDC_STEP_CALIB_SEQUENTIAL, IDC_NEXT_SAVE, IDC_SERIAL_EDIT, IDC_STEP_TEST_HANDBRAKE})
    EXPECT_FALSE(host.IsWindowEnabled(id)) << id;
  EXPECT_FALSE(dlg.m_hReadThread.joinable());
  EXPECT_FALSE(host.IsWindowVisible(IDC_STEP_SET_SERIAL));
  EXPECT_EQ(host.GetWindowText(IDC_STEP_CALIB_SEQUENTIAL), L"1- Calibrate Sequential");
}

TEST_F(DialogShellTest, PollKeepsTickingWithoutAUnit) {
  Start();
  // Twenty periods of 30 ms make 600, and the 5 ms on top stay short of the next tick at 630, so
  // exactly twenty ticks run. The same span passes the 500 ms connection check, which must not
  // start itself again.
  host.RunFor(20 * 30 + 5);
  int pollStarts = 0;
  for (const auto& call : host.TimerCalls())
    if (call.id == kTimerPoll && call.elapseMs == 30) ++pollStarts;
  EXPECT_EQ(pollStarts, 1 + 20);  // OnInitDialog, then the re-arm at the end of every tick
  EXPECT_TRUE(host.TimerActive(kTimerPoll));
  EXPECT_TRUE(host.TimerActive(kTimerBlink));
  EXPECT_FALSE(host.TimerActive(kTimerConnectionCheck)) << "timer 2 is one-shot";
}

TEST_F(DialogShellTest, DeviceNotificationsCoalesceIntoOneCheck) {
  Start();
  host.RunFor(600);  // the start-up check of timer 2 has run
  // The result bitmap serves as a probe: the connection check hides it, so it stays visible for as
  // long as no check has run.
  host.ShowWindow(IDC_BITMAP_OK, true);
  // Each notification must start the 500 ms wait over. They come at 0, 100, 200, 300 and 400 ms,
  // and the loop ends 100 ms after the last. Another 399 ms make 499, still too early, and 1 ms
  // more makes 500, when the single check runs.
  for (int i = 0; i < 5; ++i) {
    host.BroadcastDeviceChange();
    host.RunFor(100);
  }
  EXPECT_TRUE(host.IsWindowVisible(IDC_BITMAP_OK)) << "no check within 500 ms of the last notification";
  host.RunFor(399);
  EXPECT_TRUE(host.IsWindowVisible(IDC_BITMAP_OK));
  host.RunFor(1);
  EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_OK)) << "the check hides the result bitmaps";
  EXPECT_FALSE(host.TimerActive(kTimerConnectionCheck));
}

struct KeyCase {
  unsigned key;
  int focus;
};

// Each key is tried with the focus on the dialog itself, in the edit field and on a button, since
// the focused control can decide what Escape and Enter do.
TEST_F(DialogShellTest, EscapeAndEnterNeverCloseTheWindow) {
  Start();
  for (const KeyCase& c :
       {KeyCase{VK_ESCAPE, kDialogId}, KeyCase{VK_ESCAPE, IDC_SERIAL_EDIT}, KeyCase{VK_ESCAPE, IDC_NEXT_SAVE},
        KeyCase{VK_RETURN, kDialogId}, KeyCase{VK_RETURN, IDC_SERIAL_EDIT}, KeyCase{VK_RETURN, IDC_NEXT_SAVE},
        KeyCase{VK_RETURN, IDC_FINE_TUNE}}) {
    host.SetFocus(c.focus);
    host.KeyDown(c.key);
    EXPECT_FALSE(host.Ended()) << "key " << c.key << " with focus on " << c.focus;
  }
}

// The counterpart to the test above: a plain CDialogEx does end on both keys, which shows that the
// simulated keyboard can close a dialog and that the other test does not pass for want of it.
TEST(DialogKeys, WithoutTheFilterEscapeAndEnterWouldClose) {
  // The dialog's own keyboard handling closes on Escape and Enter; the filter is what prevents it.
  for (unsigned key : {VK_ESCAPE, VK_RETURN}) {
    // A fresh host for each key, because the first key has already ended its dialog.
    HeadlessHost host;
    CDialogEx plain(IDD_ZELVANE_DIALOG);
    plain.Create(host);
    host.KeyDown(key);
    EXPECT_TRUE(host.Ended()) << key;
  }
}

TEST_F(DialogShellTest, TabStillMovesTheFocus) {
  Start();
  // Without a unit the edit field is disabled, so it is enabled here to give Tab a control to move
  // to.
  host.EnableWindow(IDC_SERIAL_EDIT, true);
  host.SetFocus(kDialogId);
  host.KeyDown(VK_TAB);
  EXPECT_NE(host.GetFocus(), kDialogId);
}

TEST_F(DialogShellTest, CloseRequestReleasesEverythingAndEndsTheDialog) {
  Start();
  host.RequestClose();
  EXPECT_TRUE(host.Ended());
  EXPECT_EQ(host.Result(), IDCANCEL);
  EXPECT_EQ(dlg.m_ppInRing, nullptr);
  EXPECT_EQ(dlg.m_ppOutRing, nullptr);
  EXPECT_EQ(dlg.m_pDirectInput, nullptr);
  EXPECT_EQ(dlg.m_pDevice, nullptr);
  EXPECT_EQ(dlg.m_hDevice, nullptr);
  // The poll starts its timer again at the end of every tick, so closing has to stop it for good;
  // a later tick would find the rings already released.
  EXPECT_FALSE(host.TimerActive(kTimerPoll));
}

// Which timer each tick stops first, and a trace of what else it did.
TEST_F(DialogShellTest, TimerDispatch) {
  Start();
  // Lets the start-up connection check at 500 ms pass first, so that its timer is no longer
  // pending when the ticks are called by hand.
  host.RunFor(600);
  struct Case {
    UINT_PTR id;
    bool stopsItself;
  };
  for (const Case& c : {Case{kTimerPoll, true}, Case{kTimerConnectionCheck, true}, Case{kTimerSerialTimeout, true},
                        Case{kTimerPostConnect, true}, Case{kTimerCaptureReset, true}, Case{kTimerSerialReadBack, true},
                        Case{kTimerBlink, false}, Case{3, false}, Case{6, false}, Case{10, false}, Case{0, false}}) {
    // Remembers the length of the log, so that entry `before` is the first timer call the tick
    // makes. A one-shot tick must begin by stopping its own id, seen as a period of 0; the blink
    // timer and the ids 3, 6, 10 and 0 must not.
    const std::size_t before = host.TimerCalls().size();
    dlg.OnTimer(c.id);
    const auto& calls = host.TimerCalls();
    const bool firstIsOwnKill = calls.size() > before && calls[before].id == c.id && calls[before].elapseMs == 0;
    EXPECT_EQ(firstIsOwnKill, c.stopsItself) << "timer " << c.id;
  }
}

TEST_F(DialogShellTest, EachTickDoesItsOwnWork) {
  Start();
  host.RunFor(600);

  const int blinks = dlg.m_nBlinkCount;
  dlg.OnTimer(kTimerBlink);
  EXPECT_EQ(dlg.m_nBlinkCount, blinks + 1);

  host.ShowWindow(IDC_BITMAP_FAIL, true);
  dlg.OnTimer(kTimerConnectionCheck);
  EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_FAIL));

  // The value 1 is a marker that the tick has to overwrite. With no unit the boot id is still 0,
  // and the tick then sets the standard pair, intensity 44 and settle time 600.
  dlg.delayIntensityChange = 1;
  dlg.OnTimer(kTimerPostConnect);
  EXPECT_EQ(dlg.delayIntensityChange, 600u);
  EXPECT_EQ(dlg.m_nIntensity, 44);

  // Unknown ids change nothing.
  const auto calls = host.TimerCalls().size();
  const auto traces = host.Traces().size();
  const int blinkCount = dlg.m_nBlinkCount;
  for (UINT_PTR id : {0u, 3u, 6u, 11u, 1000u}) dlg.OnTimer(id);
  EXPECT_EQ(host.TimerCalls().size(), calls);
  EXPECT_EQ(host.Traces().size(), traces);
  EXPECT_EQ(dlg.m_nBlinkCount, blinkCount);
}

TEST_F(DialogShellTest, BlinkShowsThePromptOnOddCountsWhileNoResultIsShown) {
  Start();
  // The count is tested before it is raised: the first call sees 0 and hides the prompt, the
  // second sees 1 and shows it.
  dlg.m_nBlinkCount = 0;
  dlg.OnBlinkTimer();
  EXPECT_FALSE(host.IsWindowVisible(IDC_SWITCH_PROMPT));
  dlg.OnBlinkTimer();
  EXPECT_TRUE(host.IsWindowVisible(IDC_SWITCH_PROMPT));
  // The third call sees 2, which would hide the prompt, but a nonzero result leaves its visibility
  // alone. The count still goes on to 3.
  dlg.m_nResult = 1;
  dlg.OnBlinkTimer();
  EXPECT_TRUE(host.IsWindowVisible(IDC_SWITCH_PROMPT)) << "a shown result stops the blinking";
  EXPECT_EQ(dlg.m_nBlinkCount, 3);
}

TEST(DialogStart, AMissingDeviceDirectoryLeavesTheToolUsable) {
  HeadlessOptions options;
  // Without the directory m_pDirectInput stays null, and initialisation, the connection check and
  // the poll must all cope with that.
  options.createDirectory = false;
  HeadlessHost host(options);
  CZelvaneDlg dlg;
  dlg.Create(host);
  EXPECT_EQ(dlg.m_pDirectInput, nullptr);
  EXPECT_FALSE(dlg.m_bDeviceFound);
  EXPECT_FALSE(host.IsWindowEnabled(IDC_STEP_CALIB_SEQUENTIAL));
  // One second covers the connection check at 500 ms and over thirty polls, so an active poll
  // timer means that the ticks kept starting it again.
  host.RunFor(1000);
  EXPECT_TRUE(host.TimerActive(kTimerPoll));
  host.RequestClose();
  EXPECT_TRUE(host.Ended());
}

}  // namespace
