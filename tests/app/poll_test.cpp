// The poll: draining the input ring, decoding live reports and memory replies, the indicator.
#include <gtest/gtest.h>

#include "tests/support/dialog_fixture.h"

using namespace platform;

namespace {

// Drives the poll by hand with no unit connected: tests queue reports in the input ring, call one
// tick and look at the dialog's members, controls and traces.
class PollTest : public DialogFixture {
 protected:
  void SetUp() override {
    Start();
    // Start leaves the ring slots without buffers, so they are sized before a report is queued.
    // Twelve bytes is the least the poll decodes; shorter reports are skipped whole.
    SizeRings(12);
    host.ClearTraces();
  }
  // One tick of timer 1, as the window would run it.
  void Tick() { dlg.OnTimer(kTimerPoll); }
};

TEST_F(PollTest, EmptyRingOnlyRedrawsAndRearms) {
  const auto calls = host.TimerCalls().size();
  const std::uint32_t before = host.timeGetTime();
  Tick();
  EXPECT_EQ(host.timeGetTime(), before) << "no sleep without reports";
  // A tick makes exactly two timer calls, first the stop of its own timer and last the new start
  // at 30 ms. Work done in between can therefore not be overtaken by another tick.
  ASSERT_EQ(host.TimerCalls().size(), calls + 2);
  EXPECT_EQ(host.TimerCalls()[calls].id, kTimerPoll);
  EXPECT_EQ(host.TimerCalls()[calls].elapseMs, 0u);
  EXPECT_EQ(host.TimerCalls()[calls + 1].elapseMs, 30u);
  EXPECT_TRUE(host.Traces().empty());
}

// Both replies write the boot id, so ending with 0xB699 shows that the second was decoded after
// the first and that the unknown id between them did not stop the loop.
TEST_F(PollTest, DrainsEveryQueuedReportAndSleepsOnTheLast) {
  PushReport(Reply(0x08, 0x81, {0x95, 0xB6}));
  PushReport({3, 0xFF, 0xFF});  // an unknown id is skipped, the loop goes on
  PushReport(Reply(0x08, 0x81, {0x99, 0xB6}));
  const std::uint32_t before = host.timeGetTime();
  Tick();
  EXPECT_EQ(dlg.m_nInRead.load(), 3);
  EXPECT_EQ(dlg.m_wBootPID, 0xB699);
  // The 2 ms are one sleep for the whole batch of three; a sleep for each report would give 6.
  EXPECT_EQ(host.timeGetTime() - before, 2u);
  EXPECT_EQ(host.Traces().size(), 4u) << "two reply lines and two boot id lines; nothing for id 3";
}

// The hook queues a second report while the tick sleeps before decoding the first. By then the
// tick has settled which report is its last, so it leaves the new one, and the read index stops at
// 1 until the next tick.
TEST_F(PollTest, ReportsArrivingDuringTheLastSleepWaitForTheNextTick) {
  PushReport(Reply(0x08, 0x81, {0x95, 0xB6}));
  host.SetSleepHook([this](unsigned) {
    host.SetSleepHook(nullptr);
    PushReport(Reply(0x08, 0x81, {0x99, 0xB6}));
  });
  Tick();
  EXPECT_EQ(dlg.m_wBootPID, 0xB695);
  EXPECT_EQ(dlg.m_nInRead.load(), 1);
  Tick();
  EXPECT_EQ(dlg.m_wBootPID, 0xB699);
}

TEST_F(PollTest, IndexWrapsAfterSlot255) {
  // The three reports land in slots 254, 255 and 0, so the read index must end at 1. The value 3
  // in the boot id shows that the report in slot 0 was decoded last.
  dlg.m_nInWrite = 254;
  dlg.m_nInRead = 254;
  PushReport(Reply(0x08, 0x81, {0x01, 0x00}));
  PushReport(Reply(0x08, 0x81, {0x02, 0x00}));
  PushReport(Reply(0x08, 0x81, {0x03, 0x00}));
  Tick();
  EXPECT_EQ(dlg.m_nInRead.load(), 1);
  EXPECT_EQ(dlg.m_wBootPID, 0x0003);
}

TEST_F(PollTest, MemoryReplyTraceLineAndRouting) {
  // Every reply is traced; what follows the trace line says where it went.
  struct Case {
    std::uint8_t tagLow, tagHigh;
    bool setsBootPid;
    const wchar_t* handlerTrace;  // nullptr: the reply goes nowhere that traces
  };
  // All cases carry the same data, beginning 0x99 0xB6. The boot id takes both bytes, low byte
  // first, giving 0xB699, while the gain handler takes the first alone, 0x99 being 153. A tag with
  // no tracing handler leaves just the line for the reply itself.
  for (const Case& c :
       {Case{0x08, 0x81, true, L"Set m_wBootPID...\n"}, Case{0x00, 0x81, true, L"Set m_wBootPID...\n"},
        Case{0x10, 0x81, false, nullptr}, Case{0x08, 0x80, false, nullptr}, Case{0x73, 0x00, false, nullptr},
        Case{0x1A, 0x10, false, nullptr}, Case{0x7C, 0x00, false, L"Gain (HB) = 153\n"},
        Case{0x55, 0x00, false, nullptr}, Case{0x0B, 0x01, false, nullptr}}) {
    // Cleared for each case, so that a boot id left by an earlier one cannot pass for a new one.
    dlg.m_wBootPID = 0;
    host.ClearTraces();
    PushReport(Reply(c.tagLow, c.tagHigh, {0x99, 0xB6, 0xAB, 0, 0, 0, 0, 0xCD}));
    Tick();
    ASSERT_FALSE(host.Traces().empty());
    EXPECT_EQ(host.Traces()[0],
              FormatW(L"0x02 0x08 0x%.2X 0x%.2X 0x99 0xB6 0xAB 0x00 0x00 0x00 0x00 0xCD\n", c.tagLow, c.tagHigh));
    EXPECT_EQ(dlg.m_wBootPID, c.setsBootPid ? 0xB699 : 0) << std::hex << int(c.tagLow) << " " << int(c.tagHigh);
    if (c.handlerTrace != nullptr) {
      ASSERT_EQ(host.Traces().size(), 2u);
      EXPECT_EQ(host.Traces()[1], c.handlerTrace);
    } else {
      EXPECT_EQ(host.Traces().size(), 1u) << std::hex << int(c.tagLow) << " " << int(c.tagHigh);
    }
  }
}

TEST_F(PollTest, ModeBitDrivesTheIndicatorBoxes) {
  struct Case {
    std::uint8_t status;
    bool handbrake;
  };
  // Only bit 0x04 counts, and set means sequential. 0xFB has every other bit set and still reads
  // as handbrake; 0x07 has neighbouring bits set and still reads as sequential.
  for (const Case& c : {Case{0x04, false}, Case{0x00, true}, Case{0xFB, true}, Case{0x07, false}}) {
    PushReport(Live(0, c.status));
    Tick();
    EXPECT_EQ(dlg.m_bHandbrakeMode, c.handbrake) << int(c.status);
    EXPECT_EQ(Checked(IDC_CHECK_HANDBRAKE), c.handbrake);
    EXPECT_EQ(Checked(IDC_CHECK_SEQUENTIAL), !c.handbrake);
  }
}

TEST_F(PollTest, ButtonsFollowTheirBits) {
  struct Case {
    std::uint8_t bits;
    std::array<std::uint8_t, 3> expected;
  };
  // Bits 0 to 2 map to the three buttons, each stored as 0x80 or 0. 0x05 sets the first and third,
  // and 0xF8 shows that the upper five bits are ignored.
  for (const Case& c : {Case{0x05, {0x80, 0x00, 0x80}}, Case{0x02, {0x00, 0x80, 0x00}}, Case{0xF8, {0, 0, 0}},
                        Case{0x07, {0x80, 0x80, 0x80}}}) {
    PushReport(Live(c.bits, 0x04));
    Tick();
    EXPECT_EQ(dlg.m_abyButton, c.expected) << int(c.bits);
  }
}

// Which prompt a live report asks for, given the selected step and the unit's mode.
TEST_F(PollTest, ModeAgainstStepRequestsTheSwitchPrompt) {
  struct Case {
    int radio;
    std::uint8_t status;
    int prompt;
    std::wstring text;
  };
  const std::vector<Case> cases{
      {IDC_STEP_CALIB_SEQUENTIAL, 0x00, 1, L"SWITCH TO\r\nSEQUENTIAL"},
      {IDC_STEP_TEST_SEQUENTIAL, 0x00, 1, L"SWITCH TO\r\nSEQUENTIAL"},
      {IDC_STEP_CALIB_SEQUENTIAL, 0x04, 0, L""},
      {IDC_STEP_CALIB_HANDBRAKE, 0x04, 2, L"SWITCH TO\r\nHANDBRAKE"},
      {IDC_STEP_TEST_HANDBRAKE, 0x04, 2, L"SWITCH TO\r\nHANDBRAKE"},
      {IDC_STEP_TEST_HANDBRAKE, 0x00, 0, L""},
  };
  for (const Case& c : cases) {
    for (int id :
         {IDC_STEP_CALIB_SEQUENTIAL, IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_CALIB_HANDBRAKE, IDC_STEP_TEST_HANDBRAKE})
      Check(id, id == c.radio);
    // The value -1 matches no prompt, so every case, those expecting 0 included, has to set the
    // state itself rather than inherit it from the case before.
    dlg.m_nSwitchTo = -1;
    PushReport(Live(0, c.status));
    Tick();
    EXPECT_EQ(dlg.m_nSwitchTo, c.prompt) << c.radio << " " << int(c.status);
    EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), c.text);
  }
}

// The first report says handbrake mode during a sequential step, which raises the prompt and
// disables the button. The second says sequential, which clears the prompt and gives the button
// back.
TEST_F(PollTest, PromptComingUpDisablesNextSaveAndClearingItInACalibrateStepEnablesIt) {
  Check(IDC_STEP_CALIB_SEQUENTIAL, true);
  host.EnableWindow(IDC_NEXT_SAVE, true);
  PushReport(Live(0, 0x00));
  Tick();
  EXPECT_FALSE(host.IsWindowEnabled(IDC_NEXT_SAVE));
  PushReport(Live(0, 0x04));
  Tick();
  EXPECT_TRUE(host.IsWindowEnabled(IDC_NEXT_SAVE));
}

TEST_F(PollTest, LeverIsTakenOnlyInTestHandbrakeOutsideTheCalibrateSteps) {
  struct Case {
    int radio;  // 0: no step
    bool takesLever;
  };
  for (const Case& c : {Case{IDC_STEP_TEST_HANDBRAKE, true}, Case{IDC_STEP_TEST_SEQUENTIAL, false},
                        Case{IDC_STEP_SET_SERIAL, false}, Case{0, false}}) {
    for (int id : {IDC_STEP_SET_SERIAL, IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_TEST_HANDBRAKE}) Check(id, id == c.radio);
    // The 7 marks a lever value that was not taken; the report carries 200.
    dlg.m_byAxis = 7;
    PushReport(Live(0, 0x04, 200));
    Tick();
    EXPECT_EQ(dlg.m_byAxis, c.takesLever ? 200 : 7) << c.radio;
  }
}

// The prompt does not hold back the reading: with status 0x04 the step asks for handbrake mode and
// the lever value 123 is stored from the same report.
TEST_F(PollTest, TestHandbrakeInSequentialModePromptsAndStillTakesTheLever) {
  Check(IDC_STEP_TEST_HANDBRAKE, true);
  PushReport(Live(0, 0x04, 123));
  Tick();
  EXPECT_EQ(dlg.m_nSwitchTo, 2);
  EXPECT_EQ(dlg.m_byAxis, 123);
}

// Live reports are ignored while elapsed <= the settle time; the mark may lie in the future.
TEST_F(PollTest, MuteWindowAfterAnIntensityChange) {
  struct Case {
    std::int32_t markOffset;  // mark relative to the reference time t
    std::uint32_t delay;
    std::uint32_t drainedAt;  // relative to t
    bool used;
  };
  // The time that counts runs from the mark to the decoding. With the mark at 750 and a delay of
  // 600, decoding at 1350 gives 600 and is still ignored, while 1351 gives 601 and is used. With a
  // delay of 75 the limit moves to between 825 and 826.
  for (const Case& c :
       {Case{0, 600, 600, false}, Case{0, 600, 601, true}, Case{750, 600, 1350, false}, Case{750, 600, 1351, true},
        Case{750, 600, 1000, false}, Case{750, 75, 825, false}, Case{750, 75, 826, true}, Case{0, 600, 0, false}}) {
    const std::uint32_t t = 50000;
    dlg.m_dwIntensityChangeTime = t + static_cast<std::uint32_t>(c.markOffset);
    dlg.delayIntensityChange = c.delay;
    dlg.m_abyButton = {};
    host.SetTime(t + c.drainedAt - 2);  // the last report is decoded after the 2 ms sleep
    PushReport(Live(0x01, 0x04));
    Tick();
    EXPECT_EQ(dlg.m_abyButton[0] == 0x80, c.used) << c.markOffset << " " << c.delay << " " << c.drainedAt;
  }
}

TEST_F(PollTest, MuteWindowSurvivesTheClockWrapping) {
  dlg.m_dwIntensityChangeTime = 0xFFFFFF00u;
  dlg.delayIntensityChange = 600;
  // The clock wraps 256 ms after the mark, so 300 ms after it the clock reads 44. The elapsed time
  // has to come out as 300 all the same, which is within the 600; at 700 ms the clock reads 444
  // and the report counts.
  host.SetTime(0xFFFFFF00u + 300 - 2);
  PushReport(Live(0x01, 0x04));
  Tick();
  EXPECT_EQ(dlg.m_abyButton[0], 0);
  host.SetTime(0xFFFFFF00u + 700 - 2);  // past the wrap
  PushReport(Live(0x01, 0x04));
  Tick();
  EXPECT_EQ(dlg.m_abyButton[0], 0x80);
}

TEST_F(PollTest, CalibWrittenIndicatorBlinksForThreeSeconds) {
  struct Case {
    std::uint32_t written;
    std::uint32_t now;
    bool shown;
  };
  // The cases fit a cycle of 1000 ms with the first 600 shown: 599 is shown, 600 is not, 1000 is
  // shown again, 2500 is shown and 2999 is not. From 3000 on it stays hidden, and so it does with
  // a written time of 0 in both late cases.
  for (const Case& c : {Case{5000, 5100, true}, Case{5000, 5599, true}, Case{5000, 5600, false}, Case{5000, 6000, true},
                        Case{5000, 7999, false}, Case{5000, 7500, true}, Case{5000, 8000, false}, Case{0, 3001, false},
                        Case{0, 100000, false}}) {
    dlg.m_dwCalibWrittenTime = c.written;
    host.SetTime(c.now);
    Tick();
    EXPECT_EQ(host.IsWindowVisible(IDC_CALIB_WRITTEN), c.shown) << c.written << " " << c.now;
  }
}

// Builds its own host and dialog instead of using the fixture, whose rings are already sized for
// 12 bytes.
TEST(PollShortReports, ReportsShorterThanTwelveBytesAreSkippedWhole) {
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  // Slots of exactly 8 bytes: a decoder reading to byte 11 would run past them (ASan sees it).
  dlg.m_hidCaps = {8, 12};
  for (int i = 0; i < kInRingSlots; ++i) dlg.m_ppInRing[i] = std::make_unique<std::uint8_t[]>(8);
  // Both reports would leave a trace if decoded: this one would set all three buttons and
  // handbrake mode, and the reply after it would set the boot id to 0xB699. Unchanged members
  // below therefore prove the skip.
  const std::uint8_t live[8] = {1, 0x07, 0x00, 0, 0, 0, 0, 0};
  std::memcpy(dlg.m_ppInRing[0].get(), live, 8);
  const std::uint8_t reply[8] = {2, 8, 0x08, 0x81, 0x99, 0xB6, 0, 0};
  std::memcpy(dlg.m_ppInRing[1].get(), reply, 8);
  // Stands in for the reader having filled slots 0 and 1. The poll must still move its read index
  // to 2, or the same short reports would come up at every tick.
  dlg.m_nInWrite = 2;
  host.ClearTraces();
  dlg.OnTimer(kTimerPoll);
  EXPECT_EQ(dlg.m_nInRead.load(), 2) << "the ring still advances";
  EXPECT_EQ(dlg.m_abyButton, (std::array<std::uint8_t, 3>{}));
  EXPECT_FALSE(dlg.m_bHandbrakeMode);
  EXPECT_EQ(host.GetCheck(IDC_CHECK_HANDBRAKE), BST_UNCHECKED);
  EXPECT_EQ(dlg.m_wBootPID, 0);
  EXPECT_TRUE(host.Traces().empty());
}

}  // namespace
