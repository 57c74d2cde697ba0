// NEXT / SAVE on both boards, with and without a change of the flags, and the three results.
#include <gtest/gtest.h>

#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

// Presses NEXT / SAVE in the two calibrate steps and compares the queued reports byte for byte,
// then checks how a final test result is shown. InCalibrateStep brings the dialog to a state that
// can be saved, and AfterTheWrites appends the reports both kinds of save have in common, so each
// test spells out only its own three writes. TakeQueued empties the queue, so it has to run before
// the action under test or the step's entry reports would be compared too. The cases in a loop
// share one dialog, which is why each sets its flags again.
class NextSaveTest : public WorkflowFixture {
 protected:
  // A calibrate step entered with the unit in the mode it needs, and something captured.
  void InCalibrateStep(int radio, bool b699) {
    dlg.m_wBootPID = b699 ? kBootPidB699 : 0xB695;
    // The mode has to be right before the radio is clicked: a calibrate step entered in the wrong
    // mode leaves NEXT / SAVE disabled.
    Live(0, /*handbrakeMode=*/radio == IDC_STEP_CALIB_HANDBRAKE);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(host.Click(radio));
    TakeQueued();
    // A maximum above the minimum makes this count as captured. The gain code 0x47 goes out in the
    // first write of either save, 180 and 72 in the sequential record, 200 and 40 in the handbrake
    // record.
    dlg.m_byAxisMin = 20;
    dlg.m_byAxisMax = 230;
    dlg.m_byGainCode = 0x47;
    dlg.m_byUpPos = 180;
    dlg.m_byDownPos = 72;
    dlg.m_byTopRestPos = 200;
    dlg.m_byEndPos = 40;
    dlg.m_byTriggerPos = 80;
  }
  // What follows a save's own writes: the flags written and read back twice when they change,
  // the test step's entry, then the end of the calibration.
  static std::vector<Bytes> AfterTheWrites(std::vector<Bytes> writes, std::uint8_t flags, std::uint8_t saveFlags,
                                           bool b699) {
    // One missing bit is enough to write the flags, and the bits already set are kept: 0x01 with
    // 0x0A goes out as 0x0B, while 0x5B already holds both bits and adds nothing here.
    if ((flags & saveFlags) != saveFlags) {
      writes.push_back(Report({1, 0x03, 0x07, 0x01, static_cast<std::uint8_t>(flags | saveFlags)}));
      writes.push_back(Report({1, 0x04, 0x03, 0x80}));
      writes.push_back(Report({1, 0x04, 0x03, 0x80}));
    }
    // The first five reports are what the test step sends on entry, in the order steps_test.cpp
    // expects; only the last, 0x0B, belongs to the save. The board changes just the two code
    // addresses.
    for (const Bytes& r :
         {Report({1, 0x04, static_cast<std::uint8_t>(b699 ? 0x67 : 0x74), 0x80}),
          Report({1, 0x04, static_cast<std::uint8_t>(b699 ? 0x68 : 0x6A), 0x80}), Report({1, 0x0A, 0x00}),
          Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80}), Report({1, 0x0B})}) {
      writes.push_back(r);
    }
    return writes;
  }
};

TEST_F(NextSaveTest, SequentialSave) {
  struct Case {
    bool b699;
    std::uint8_t flags;
  };
  for (const Case& c : {Case{false, 0x01}, Case{true, 0x01}, Case{false, 0x0A}, Case{false, 0x5B}}) {
    InCalibrateStep(IDC_STEP_CALIB_SEQUENTIAL, c.b699);
    dlg.m_byProductionFlags = c.flags;
    host.SetTime(20000);
    ASSERT_TRUE(host.Click(IDC_NEXT_SAVE));

    const std::vector<Bytes> expected =
        AfterTheWrites({Report({1, 0x03, static_cast<std::uint8_t>(c.b699 ? 0x68 : 0x6A), 0x01, 0x47}),
                        Report({1, 0x03, 0x69, 0x01, 0x3F}), Report({1, 0x03, 0x7E, 0x02, 180, 72})},
                       c.flags, 0x0A, c.b699);
    // Has to use the same condition as AfterTheWrites, because the three flag reports and the two
    // further pauses make up the 500 ms between the two durations.
    const bool flagsChange = (c.flags & 0x0A) != 0x0A;
    EXPECT_EQ(TakeQueued(), expected) << "board " << c.b699 << " flags " << int(c.flags);
    EXPECT_EQ(dlg.m_byProductionFlags, c.flags | 0x0A);
    EXPECT_EQ(dlg.m_dwCalibWrittenTime, 20000u + 400u) << "after the three writes and the pause";
    // Twelve reports and three pauses with the flags written; nine and one without.
    EXPECT_EQ(host.timeGetTime() - 20000u, flagsChange ? 1500u : 1000u);
    EXPECT_TRUE(Checked(IDC_STEP_TEST_SEQUENTIAL));
    EXPECT_FALSE(host.IsWindowEnabled(IDC_NEXT_SAVE));

    // The indicator blinks for 3 s after the write: shown in the first 600 ms of each second.
    for (auto [now, shown] : {std::pair{22700u, false}, std::pair{23300u, true}, std::pair{23500u, false}}) {
      host.SetTime(now);
      Tick();
      EXPECT_EQ(host.IsWindowVisible(IDC_CALIB_WRITTEN), shown) << now;
    }
  }
}

TEST_F(NextSaveTest, HandbrakeSave) {
  struct Case {
    bool b699;
    std::uint8_t flags;
  };
  for (const Case& c : {Case{false, 0x08}, Case{true, 0x08}, Case{false, 0x59}}) {
    InCalibrateStep(IDC_STEP_CALIB_HANDBRAKE, c.b699);
    dlg.m_byProductionFlags = c.flags;
    host.SetTime(30000);
    ASSERT_TRUE(host.Click(IDC_NEXT_SAVE));
    const std::vector<Bytes> expected = AfterTheWrites(
        {Report({1, 0x03, static_cast<std::uint8_t>(c.b699 ? 0x67 : 0x74), 0x01, 0x47}),
         Report({1, 0x03, 0x71, 0x01, 0x3F}), Report({1, 0x03, 0x76, 0x08, 0x01, 0x00, 200, 63, 40, 0, 0, 0})},
        c.flags, 0x50, c.b699);
    const bool flagsChange = (c.flags & 0x50) != 0x50;
    EXPECT_EQ(TakeQueued(), expected) << "board " << c.b699 << " flags " << int(c.flags);
    // Unlike the sequential save there is no pause after the three writes, so both durations below
    // are 100 ms shorter: nine reports take 900 ms, and twelve with two pauses take 1400 ms.
    EXPECT_EQ(dlg.m_dwCalibWrittenTime, 30000u + 300u);
    EXPECT_EQ(host.timeGetTime() - 30000u, flagsChange ? 1400u : 900u);
    EXPECT_TRUE(Checked(IDC_STEP_TEST_HANDBRAKE));
    // Shows that the handbrake test was really started, not just its radio checked: its entry sets
    // the button to 2.
    EXPECT_EQ(dlg.m_nTestButton, 2);
  }
}

TEST_F(NextSaveTest, WithoutACalibrateStepNothingHappens) {
  dlg.OnStepSetSerialNumber();
  TakeQueued();
  // A valid range is filled in so that the missing calibrate step, not the nothing-captured check,
  // is what stops the save. The first call runs with the serial number step checked, the second
  // with no step at all.
  dlg.m_byAxisMin = 20;
  dlg.m_byAxisMax = 230;
  dlg.OnNextSave();
  for (int id : {1003, 1005, 1022, 1004, 1023}) Check(id, false);
  dlg.OnNextSave();
  EXPECT_TRUE(TakeQueued().empty());
}

// Pressed before the capture has seen the lever, a save would write zeros over the unit's own
// calibration: it writes nothing and moves nowhere.
TEST_F(NextSaveTest, NothingCapturedWritesNothing) {
  for (int radio : {IDC_STEP_CALIB_SEQUENTIAL, IDC_STEP_CALIB_HANDBRAKE}) {
    InCalibrateStep(radio, false);
    struct State {
      std::uint8_t min, max, gain;
    };
    // In all three states the maximum is not above the minimum. The second has a gain code, which
    // alone does not count as a capture.
    for (const State& s : {State{255, 0, 0}, State{255, 0, 67}, State{0, 0, 0}}) {  // after timer 8, after connecting
      dlg.m_byAxisMin = s.min;
      dlg.m_byAxisMax = s.max;
      dlg.m_byGainCode = s.gain;
      host.ClearTraces();
      dlg.OnNextSave();
      EXPECT_TRUE(TakeQueued().empty()) << radio;
      EXPECT_TRUE(Checked(radio)) << "the step stays";
      ASSERT_EQ(host.Traces().size(), 1u);
      EXPECT_EQ(host.Traces()[0], L"NEXT / SAVE: nothing captured yet, nothing written\n");
    }
  }
}

TEST_F(NextSaveTest, Results) {
  struct Case {
    bool passed;
    std::uint8_t flags;
    int result;
    bool ok, fail, prompt;
    const wchar_t* promptText;
  };
  // A pass needs 0x02 and 0x10 clear; the saves set them as parts of 0x0A and 0x50. A failed test
  // gives -1 whatever the flags are, so 0x4B shows the fail bitmap and not the prompt.
  for (const Case& c :
       {Case{true, 0x49, 1, true, false, false, L""},
        Case{true, 0x4B, 0, false, false, true, L"Incomplete!"},  // sequential test not passed
        Case{true, 0x59, 0, false, false, true, L"Incomplete!"},  // handbrake bit still set
        Case{false, 0x49, -1, false, true, false, L""}, Case{false, 0x4B, -1, false, true, false, L""}}) {
    Live(0, true);
    // Entering a step hides the bitmaps left by the previous case, so what is visible below comes
    // from this result.
    ASSERT_TRUE(host.Click(IDC_STEP_CALIB_HANDBRAKE));
    TakeQueued();
    dlg.m_byProductionFlags = c.flags;
    host.SetWindowText(IDC_SWITCH_PROMPT, L"");
    dlg.ShowTestResult(c.passed);
    for (int id : {1003, 1005, 1022, 1004, 1023}) EXPECT_FALSE(Checked(id));
    EXPECT_FALSE(host.IsWindowEnabled(IDC_NEXT_SAVE));
    EXPECT_EQ(dlg.m_nSwitchTo, -1);
    EXPECT_EQ(dlg.m_nResult, c.result);
    EXPECT_EQ(host.IsWindowVisible(IDC_BITMAP_OK), c.ok);
    EXPECT_EQ(host.IsWindowVisible(IDC_BITMAP_FAIL), c.fail);
    EXPECT_EQ(host.IsWindowVisible(IDC_SWITCH_PROMPT), c.prompt);
    if (c.prompt) {
      EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), c.promptText);
    }
    EXPECT_TRUE(TakeQueued().empty());
  }
}

TEST_F(NextSaveTest, IncompleteBlinksAndTheNextStepReplacesIt) {
  dlg.m_byProductionFlags = 0x4B;
  dlg.ShowTestResult(true);
  std::vector<bool> shown;
  for (int i = 0; i < 4; ++i) {
    // Neighbouring samples 600 ms apart have to differ, which a prompt that stays on or off would
    // fail.
    host.RunFor(600);
    shown.push_back(host.IsWindowVisible(IDC_SWITCH_PROMPT));
  }
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_NE(shown[1], shown[2]);
  // The unit is already in handbrake mode, so the step asks for an empty prompt. That request
  // still takes effect because a result leaves m_nSwitchTo at -1.
  Live(0, true);
  ASSERT_TRUE(host.Click(IDC_STEP_TEST_HANDBRAKE));
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"") << "no switch needed, yet the prompt is rewritten";
}

}  // namespace
