// The capture in a calibrate step and the frame evaluation, on the dialog: range, positions,
// the automatic step-down, the capture reset, the settle trace and the ends of the tests.
#include <gtest/gtest.h>

#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

class CaptureTest : public WorkflowFixture {
 protected:
  // A calibrate step with the unit in its mode, past the settle time and the capture reset.
  void InCalibrateStep(int radio, bool b699 = false) {
    dlg.m_wBootPID = b699 ? kBootPidB699 : 0xB695;
    dlg.delayIntensityChange = b699 ? 75 : 600;
    Live(0, radio == IDC_STEP_CALIB_HANDBRAKE);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(host.Click(radio));
    host.RunFor(1000);  // settled; timer 8 has reset the capture
    // Entering the step queues writes of its own. They are dropped here so that a test sees only
    // what its own reports cause.
    TakeQueued();
    host.ClearTraces();
  }
  // One live report drained by a tick, with the four lever samples given, newest first.
  void Report4(std::array<std::uint8_t, 4> samples, std::uint8_t code = 67, bool handbrakeMode = false,
               std::uint8_t buttons = 0) {
    // Byte 2 carries the mode, 0x04 for sequential and 0x00 for handbrake. The samples lie in
    // bytes 4, 6, 8 and 10, and the intensity code comes last.
    PushReport({1, buttons, static_cast<std::uint8_t>(handbrakeMode ? 0x00 : 0x04), 0, samples[0], 0, samples[1], 0,
                samples[2], 0, samples[3], code});
    Tick();
  }
  void Lever(std::uint8_t axis, bool handbrakeMode = false, std::uint8_t code = 67) {
    Report4({axis, axis, axis, axis}, code, handbrakeMode);
  }
};

TEST_F(CaptureTest, RangeWidensWithEverySampleAndRestartsOnANewIntensityCode) {
  InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL);
  // With min 255 and max 0 the range is empty, so the first sample sets both ends.
  EXPECT_EQ(dlg.m_byAxisMin, 255) << "reset by timer 8";
  // The newest sample, 120, becomes the current axis, while all four widen the range to 100..150.
  Report4({120, 100, 150, 130});
  EXPECT_EQ(dlg.m_byAxis, 120);
  EXPECT_EQ(dlg.m_byGainCode, 67);
  EXPECT_EQ(dlg.m_bySeqGainCode, 67);
  EXPECT_EQ((std::pair{dlg.m_byAxisMin, dlg.m_byAxisMax}), (std::pair<std::uint8_t, std::uint8_t>{100, 150}));
  Report4({60, 200, 128, 128});
  EXPECT_EQ((std::pair{dlg.m_byAxisMin, dlg.m_byAxisMax}), (std::pair<std::uint8_t, std::uint8_t>{60, 200}));
  EXPECT_EQ(dlg.m_byUpPos, 60 + 140 * 6 / 8);
  EXPECT_EQ(dlg.m_byDownPos, 60 + 140 * 2 / 8);
  // Another code: the range starts afresh at byte 4 before the samples apply.
  Report4({128, 140, 110, 128}, 69);
  EXPECT_EQ(dlg.m_bySeqGainCode, 69);
  EXPECT_EQ(dlg.m_byHbGainCode, 0) << "only the step's own code follows";
  // Without the restart the older 60..200 would have swallowed these samples.
  EXPECT_EQ((std::pair{dlg.m_byAxisMin, dlg.m_byAxisMax}), (std::pair<std::uint8_t, std::uint8_t>{110, 140}));
}

TEST_F(CaptureTest, SequentialPositionsStopForFineTuneAndLeaveTheDraggedOneAlone) {
  InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL);
  Report4({100, 100, 200, 100});
  const std::uint8_t up = dlg.m_byUpPos, down = dlg.m_byDownPos;
  // Marker 0 is the up position. The range grows to 50..200, which moves down to 50 + 37 = 87
  // while up keeps its 175.
  dlg.m_nDragMarker = 0;
  Report4({50, 50, 50, 50});
  EXPECT_EQ(dlg.m_byUpPos, up) << "dragged";
  EXPECT_EQ(dlg.m_byDownPos, 50 + 150 * 2 / 8);
  dlg.m_nDragMarker = -1;
  Check(IDC_FINE_TUNE, true);
  // The range becomes 30..220, which would give 172 and 77 if the positions still followed it.
  Report4({30, 220, 30, 30});
  EXPECT_EQ(dlg.m_byUpPos, up);
  EXPECT_EQ(dlg.m_byDownPos, 50 + 150 * 2 / 8);
  EXPECT_EQ(dlg.m_byAxisMin, 30) << "the range still widens";
  (void)down;
}

// On the first board a sample up to 15 or from 240 on steps the intensity down, and 16 and 239 do
// not. The nearer the end, the larger the drop: from 44, a sample of 15 gives 43, 7 gives 42 and 1
// gives 40.
TEST_F(CaptureTest, StepDownByBoard) {
  struct Case {
    bool b699;
    std::uint8_t axis;
    int intensityAfter;
    Bytes sent;  // empty: no step-down
  };
  for (const Case& c : {
           Case{false, 15, 43, Report({1, 0x08, 0x2D, 0x01, 1})},
           Case{false, 7, 42, Report({1, 0x08, 0x2D, 0x01, 69})},
           Case{false, 1, 40, Report({1, 0x08, 0x2D, 0x01, 71})},
           Case{false, 240, 43, Report({1, 0x08, 0x2D, 0x01, 1})},
           Case{false, 239, 44, {}},
           Case{false, 16, 44, {}},
           Case{true, 15, 252, Report({1, 0x0C, 252, 252})},
           Case{true, 250, 248, Report({1, 0x0C, 248, 248})},
           Case{true, 0, 240, Report({1, 0x0C, 240, 240})},
       }) {
    InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL, c.b699);
    Check(IDC_FINE_TUNE, true);
    dlg.m_nDragMarker = 1;
    // Both reports wait in the ring before the one tick. If the step-down did not end the tick and
    // empty the ring, the second report would set the button.
    PushReport(DialogFixture::Live(0, 0x04, c.axis, 67));
    PushReport(DialogFixture::Live(0x01, 0x04, 128, 67));  // would press "-"
    Tick();
    if (c.sent.empty()) {
      EXPECT_TRUE(TakeQueued().empty()) << int(c.axis);
      EXPECT_EQ(dlg.m_abyButton[0], 0x80) << "the tick went on";
      continue;
    }
    EXPECT_EQ(TakeQueued(), std::vector<Bytes>{c.sent}) << int(c.axis);
    EXPECT_EQ(dlg.m_nIntensity, c.intensityAfter) << int(c.axis);
    EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_UNCHECKED);
    EXPECT_EQ(dlg.m_nDragMarker, -1);
    // The time lies in the future, so the board's own settle delay starts to count only after
    // these 750 ms.
    EXPECT_EQ(dlg.m_dwIntensityChangeTime, host.timeGetTime() + 750) << "750 ms ahead of now";
    EXPECT_EQ(dlg.m_nInRead.load(), dlg.m_nInWrite.load()) << "the rest of the ring is dropped";
    EXPECT_EQ(dlg.m_abyButton[0], 0) << "the tick ended before the next report";
    EXPECT_EQ(host.TimerPeriod(kTimerPoll), 30u);
  }
}

TEST_F(CaptureTest, StepDownWaitsForTheRightModeAndStopsAtTheLowestIntensity) {
  InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL);
  Lever(0, /*handbrakeMode=*/true);  // the unit is in the wrong mode: no step-down
  EXPECT_EQ(dlg.m_nIntensity, 44);
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_EQ(dlg.m_byAxis, 0) << "the range is still captured";

  Lever(128);
  // A sample at the very end takes more than one step when there is room, as 1 takes 44 to 40 in
  // the table above. From 1 the result must be 0 and not negative.
  dlg.m_nIntensity = 1;
  Lever(0);
  EXPECT_EQ(dlg.m_nIntensity, 0);
  TakeQueued();
  // Runs past the 1350 ms after a step-down in which reports are ignored; otherwise the next lever
  // report would have no effect.
  host.RunFor(2000);
  Check(IDC_FINE_TUNE, true);
  dlg.m_nDragMarker = 0;
  Lever(255);
  EXPECT_EQ(dlg.m_nIntensity, 0) << "already the lowest";
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_UNCHECKED) << "still ends fine-tuning";
  EXPECT_EQ(dlg.m_nDragMarker, -1);
}

// The fine-tune box has to be looked at for each report. A value read once at the start of the
// tick would still hold the positions when the second report arrives.
TEST_F(CaptureTest, FineTuningEndedByAStepDownCountsForTheRestOfTheTick) {
  InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL);
  Report4({100, 100, 200, 100});
  dlg.m_nIntensity = 0;  // at the lowest the step-down ends fine-tuning but not the tick
  Check(IDC_FINE_TUNE, true);
  PushReport({1, 0, 0x04, 0, 255, 0, 255, 0, 255, 0, 255, 67});  // near the end: the step-down
  PushReport({1, 0, 0x04, 0, 50, 0, 50, 0, 50, 0, 50, 67});
  PushReport({2, 0x08, 0x10, 0x81, 0, 0, 0, 0, 0, 0, 0, 0});  // last, a reply that moves nothing
  Tick();
  EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_UNCHECKED);
  EXPECT_EQ((std::pair{dlg.m_byAxisMin, dlg.m_byAxisMax}), (std::pair<std::uint8_t, std::uint8_t>{50, 255}));
  // The range is now 50..255, so up is 50 + 153 = 203 and down is 50 + 51 = 101.
  EXPECT_EQ(dlg.m_byUpPos, 50 + 205 * 6 / 8) << "the second report's positions follow the capture again";
  EXPECT_EQ(dlg.m_byDownPos, 50 + 205 * 2 / 8);
}

TEST_F(CaptureTest, AfterAStepDownReportsAreIgnoredUntilTheSettleTimeHasPassed) {
  for (bool b699 : {false, true}) {
    InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL, b699);
    Lever(0);
    // Takes the 750 ms off again to get the moment of the step-down itself.
    const std::uint32_t t = dlg.m_dwIntensityChangeTime - 750;
    // 750 ms plus the board's settle delay: 825 with 75, 1350 with 600. Reports count only after
    // that time, so the exact millisecond is still ignored.
    const std::uint32_t quiet = b699 ? 825 : 1350;
    for (auto [at, used] : {std::pair{quiet - 400, false}, std::pair{quiet, false}, std::pair{quiet + 1, true}}) {
      // A value the report does not carry, so that 128 afterwards proves it was decoded.
      dlg.m_byAxis = 7;
      host.SetTime(t + at - 2);  // decoded after the tick's 2 ms sleep
      PushReport(DialogFixture::Live(0, 0x04, 128, 67));
      Tick();
      EXPECT_EQ(dlg.m_byAxis == 128, used) << at;
    }
  }
}

TEST_F(CaptureTest, CaptureResetClearsTheCaptureButNotTheStepCodes) {
  InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL);
  Report4({100, 90, 200, 100});
  // The reset must leave the codes of both steps alone, so the handbrake one gets a value that
  // would show a change.
  dlg.m_byHbGainCode = 5;
  dlg.m_byTopRestPos = dlg.m_byEndPos = dlg.m_byTriggerPos = 9;
  // The timer must fire once only: its handler stops it, as the next check shows.
  host.SetTimer(kTimerCaptureReset, 300);
  host.RunFor(300);
  EXPECT_FALSE(host.TimerActive(kTimerCaptureReset));
  EXPECT_EQ((std::array{dlg.m_byAxisMin, dlg.m_byAxisMax, dlg.m_byAxis, dlg.m_byGainCode, dlg.m_byUpPos,
                        dlg.m_byDownPos, dlg.m_byTopRestPos, dlg.m_byEndPos, dlg.m_byTriggerPos}),
            (std::array<std::uint8_t, 9>{255, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dlg.m_bySeqGainCode, 67);
  EXPECT_EQ(dlg.m_byHbGainCode, 5);
}

TEST_F(CaptureTest, SettleTraceInEveryFrameOfTheSettleTime) {
  for (bool b699 : {false, true}) {
    InCalibrateStep(IDC_STEP_CALIB_HANDBRAKE, b699);
    const std::uint32_t settle = b699 ? 75 : 600;
    dlg.m_dwIntensityChangeTime = 70000;
    // The frame counts as settled when the full delay has passed, so 599 is still settling and 600
    // is not.
    for (auto [at, settling] : {std::pair{0u, true}, std::pair{settle - 1, true}, std::pair{settle, false}}) {
      host.SetTime(70000 + at);
      host.ClearTraces();
      // A mark that a settled frame overwrites: the capture is empty after the reset, and 255..0
      // derives 192.
      dlg.m_byTriggerPos = 1;
      dlg.DrawLiveView();
      const bool traced =
          !host.Traces().empty() && host.Traces()[0] == L"bCalibInProgress = false... due to delayIntensityChange!\n";
      EXPECT_EQ(traced, settling) << at;
      EXPECT_EQ(dlg.m_byTriggerPos == 1, settling) << "positions follow only once settled, at " << at;
    }
  }
}

TEST_F(CaptureTest, HandbrakePositionsFollowTheCaptureInEachFrame) {
  InCalibrateStep(IDC_STEP_CALIB_HANDBRAKE);
  dlg.m_nIntensity = 0;  // at the lowest intensity a lever near the ends ends no tick early
  // The range becomes 0..255, which gives trigger 63 and end 2. Rest comes from the newest sample
  // alone, 250 - 6 = 244.
  Report4({250, 0, 255, 128}, 67, /*handbrakeMode=*/true);
  EXPECT_EQ(dlg.m_byTriggerPos, 63);
  EXPECT_EQ(dlg.m_byEndPos, 2);
  EXPECT_EQ(dlg.m_byTopRestPos, 244);
  // 4 - 6 is held at 0.
  Lever(4, true);
  EXPECT_EQ(dlg.m_byTopRestPos, 0);
  Check(IDC_FINE_TUNE, true);
  Lever(100, true);
  EXPECT_EQ(dlg.m_byTopRestPos, 0) << "held while fine-tuning";
  // In Calibrate Sequential the handbrake positions never move, whatever the mode boxes show.
  Check(IDC_FINE_TUNE, false);
  // The axis is still 100, so a frame that derived the rest position would replace 7 with 94.
  dlg.m_byTopRestPos = 7;
  Check(IDC_STEP_CALIB_HANDBRAKE, false);
  Check(IDC_STEP_CALIB_SEQUENTIAL, true);
  dlg.m_nSwitchTo = 0;
  dlg.DrawLiveView();
  EXPECT_EQ(dlg.m_byTopRestPos, 7);
}

TEST_F(CaptureTest, AxisTestRunsInTestHandbrakeFrames) {
  Live(0, true);
  ASSERT_TRUE(host.Click(IDC_STEP_TEST_HANDBRAKE));
  // Eight samples make a stroke and the final 0 opens the next one, hence step 9.
  for (std::uint8_t axis : {0, 50, 120, 200, 255, 190, 130, 60, 0}) Lever(axis, true, 9);
  EXPECT_EQ(dlg.m_nAxisTestStep, 9);
  // Step 9 accepts the same windows as step 1, where 97 or more restarts.
  Lever(200, true, 9);
  EXPECT_EQ(dlg.m_nAxisTestStep, 0) << "a skipped window starts again";
  // In the wrong mode the frame is no test frame: the step is not evaluated.
  dlg.m_nAxisTestStep = 3;
  // In a test frame 200 would take step 3 to 4, so an unchanged 3 shows that nothing was
  // evaluated.
  Lever(200, false, 9);
  EXPECT_EQ(dlg.m_nAxisTestStep, 3);
}

class TestEndTest : public CaptureTest {
 protected:
  // Press and release go in separate reports, since the button test counts both.
  void Press(int mask, bool handbrake) {
    Live(static_cast<std::uint8_t>(mask), handbrake);
    Live(0, handbrake);
  }
};

TEST_F(TestEndTest, PassedSequentialTestClearsItsFlagAndEntersCalibrateHandbrake) {
  Live(0, false);
  ASSERT_TRUE(host.Click(IDC_STEP_TEST_SEQUENTIAL));
  dlg.m_byProductionFlags = 0x0B;
  TakeQueued();
  // Stops one press short, so that the writes can be tied to the last release.
  for (int n = 0; n < 5; ++n) Press(1, false);
  for (int n = 0; n < 4; ++n) Press(2, false);
  EXPECT_TRUE(TakeQueued().empty());
  Press(2, false);
  const std::vector<Bytes> sent = TakeQueued();
  // Guards the indexing and the begin() + 2 below.
  ASSERT_GE(sent.size(), 2u);
  // The pass clears bit 0x02: 0x0B becomes 0x09. This write comes first, before those that enter
  // the next step.
  EXPECT_EQ(sent[0], Report({1, 0x03, 0x07, 0x01, 0x09}));
  EXPECT_EQ(sent[1], Report({1, 0x04, 0x03, 0x80}));
  EXPECT_EQ(std::vector<Bytes>(sent.begin() + 2, sent.end()),
            (std::vector<Bytes>{Report({1, 0x0A, 0x01}), Report({1, 0x08, 0x2D, 0x01, 0x43}),
                                Report({1, 0x04, 0x74, 0x80}), Report({1, 0x04, 0x6A, 0x80}),
                                Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80})}));
  EXPECT_TRUE(Checked(IDC_STEP_CALIB_HANDBRAKE));
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"SWITCH TO\r\nHANDBRAKE");
}

TEST_F(TestEndTest, PassedHandbrakeTestShowsOkOrIncomplete) {
  // The handbrake pass clears 0x10 in both cases. 0x59 becomes 0x49 and shows OK; 0x5B becomes
  // 0x4B, where the sequential test's 0x02 is still set, and shows Incomplete.
  for (auto [flags, result] : {std::pair<std::uint8_t, int>{0x59, 1}, std::pair<std::uint8_t, int>{0x5B, 0}}) {
    Live(0, true);
    ASSERT_TRUE(host.Click(IDC_STEP_TEST_HANDBRAKE));
    dlg.m_byProductionFlags = flags;
    TakeQueued();
    for (int n = 0; n < 5; ++n) Press(4, true);
    EXPECT_TRUE(TakeQueued().empty()) << "the axis test is still to do";
    for (int stroke = 0; stroke < 5; ++stroke) {
      for (std::uint8_t axis : {0, 50, 120, 200, 255, 190, 130, 60}) Lever(axis, true, 9);
    }
    // The last 60 brings the axis test to 40; this report adds a frame that starts with 40.
    Lever(0, true, 9);
    EXPECT_EQ(TakeQueued(), (std::vector<Bytes>{Report({1, 0x03, 0x07, 0x01, static_cast<std::uint8_t>(flags & ~0x10)}),
                                                Report({1, 0x04, 0x03, 0x80})}));
    EXPECT_EQ(dlg.m_nResult, result) << int(flags);
    EXPECT_EQ(host.IsWindowVisible(IDC_BITMAP_OK), result == 1);
    EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), result == 1 ? L"" : L"Incomplete!");
  }
}

TEST_F(TestEndTest, ButtonOutOfTurnFails) {
  Live(0, false);
  ASSERT_TRUE(host.Click(IDC_STEP_TEST_SEQUENTIAL));
  dlg.m_byProductionFlags = 0x0B;
  TakeQueued();
  Press(1, false);
  Press(1, false);
  Live(1, false);
  Live(3, false);  // "+" while "-" is held for its third press
  EXPECT_EQ(dlg.m_nTestFailMask, 2);
  EXPECT_EQ(dlg.m_nResult, -1);
  EXPECT_TRUE(host.IsWindowVisible(IDC_BITMAP_FAIL));
  EXPECT_TRUE(TakeQueued().empty()) << "a failure writes nothing";
  EXPECT_EQ(dlg.m_byProductionFlags, 0x0B);
  // Releasing the buttons must not clear the failure or start the test again.
  Live(0, false);
  EXPECT_EQ(dlg.m_nTestFailMask, 2) << "no test runs after the result";
}

}  // namespace
