// The step layout, each step handler's reports and control states on both boards, and the switch
// prompt's rules.
#include <gtest/gtest.h>

#include "tests/support/workflow_fixture.h"
#include "workflow/step_layout.h"

using namespace platform;

namespace {

// Checks the table of step layouts, then enters each step and compares the reports, the time
// taken, the control states and the prompt that asks for the other mode. A step is entered by
// clicking its radio or by calling its handler directly; Live supplies the unit's present mode,
// which together with the step decides the prompt and whether NEXT / SAVE is enabled. The prompt
// last asked for is remembered in the dialog, so tests that loop over steps have to clear it. The
// ids are in step order, not numeric order: serial number, calibrate and test sequential,
// calibrate and test handbrake.
const std::vector<int> kRadios{1003, 1005, 1022, 1004, 1023};

TEST(StepLayout, TheThreeLayouts) {
  struct Row {
    std::uint8_t visible, enabled;
    std::wstring label;
  };
  // Rows are matched to kRadios by position, so their order matters. A hidden calibrate row has
  // blanks in place of its number, and the visible rows are numbered without a gap: CheckAndTest
  // runs 1, 2, 3 although two rows are hidden.
  const std::vector<std::pair<StepLayoutId, std::vector<Row>>> layouts{
      {StepLayoutId::Full,
       {{1, 1, L"1- Set Serial Number"},
        {1, 1, L"2- Calibrate Sequential"},
        {1, 1, L"3- Test Sequential"},
        {1, 1, L"4- Calibrate Handbrake"},
        {1, 1, L"5- Test Handbrake"}}},
      {StepLayoutId::CheckAndTest,
       {{1, 0, L"1- Check Serial Number"},
        {0, 0, L"   Calibrate Sequential"},
        {1, 1, L"2- Test Sequential"},
        {0, 0, L"   Calibrate Handbrake"},
        {1, 1, L"3- Test Handbrake"}}},
      {StepLayoutId::Calibration,
       {{0, 0, L"1- Check Serial Number"},
        {1, 1, L"1- Calibrate Sequential"},
        {1, 1, L"2- Test Sequential"},
        {1, 1, L"3- Calibrate Handbrake"},
        {1, 1, L"4- Test Handbrake"}}},
  };
  for (const auto& [id, rows] : layouts) {
    const StepLayout& layout = StepLayoutFor(id);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(layout[i].radio, kRadios[i]);
      EXPECT_EQ(layout[i].visible, rows[i].visible) << i;
      EXPECT_EQ(layout[i].enabled, rows[i].enabled) << i;
      EXPECT_EQ(layout[i].label, rows[i].label) << i;
    }
  }
}

TEST(StepLayout, TheLayoutInForceIsAppliedAndTheConnectionEnablesEveryRadio) {
  // Builds its own host and dialog instead of using the fixture, so that the state before any unit
  // is connected can be seen.
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  const StepLayout& layout = StepLayoutFor(kStepLayoutInForce);
  for (const StepRow& row : layout) {
    EXPECT_EQ(host.IsWindowVisible(row.radio), row.visible != 0) << row.radio;
    EXPECT_FALSE(host.IsWindowEnabled(row.radio)) << "no unit: every radio disabled";
    EXPECT_EQ(host.GetWindowText(row.radio), row.label);
  }
  // Connecting enables the radios whatever the layout's enabled column says, but does not touch
  // their visibility.
  dlg.EnableDeviceControls(true);
  for (const StepRow& row : layout) {
    EXPECT_TRUE(host.IsWindowEnabled(row.radio));
    EXPECT_EQ(host.IsWindowVisible(row.radio), row.visible != 0) << "hidden radios stay hidden";
  }
}

class StepsTest : public WorkflowFixture {
 protected:
  // Goes through the radio as a user would. The ASSERT ends only this helper, not the test that
  // calls it.
  void Enter(int radio) { ASSERT_TRUE(host.Click(radio)) << radio; }
  // As after a result: no step, and the next prompt request always takes effect.
  void UncheckRadiosAndPrompt() {
    for (int id : kRadios) Check(id, false);
    dlg.m_nSwitchTo = -1;
  }
  std::vector<int> CheckedRadios() const {
    std::vector<int> out;
    for (int id : kRadios)
      if (Checked(id)) out.push_back(id);
    return out;
  }
};

// What each handler sends, on both boards, and how long it holds the window.
TEST_F(StepsTest, EachHandlerSendsItsReports) {
  const Bytes modeOn = Report({1, 0x0A, 0x01}), modeOff = Report({1, 0x0A, 0x00});
  // 0x76 is the record the handbrake save writes and 0x7E the one the sequential save writes; each
  // step reads both back.
  const Bytes records1 = Report({1, 0x04, 0x76, 0x80}), records2 = Report({1, 0x04, 0x7E, 0x80});
  // These are the addresses the saves write the gain code to, handbrake first and sequential
  // second, so a change here has to match next_save_test.cpp.
  const std::vector<Bytes> codesStandard{Report({1, 0x04, 0x74, 0x80}), Report({1, 0x04, 0x6A, 0x80})};
  const std::vector<Bytes> codesB699{Report({1, 0x04, 0x67, 0x80}), Report({1, 0x04, 0x68, 0x80})};
  const Bytes startStandard = Report({1, 0x08, 0x2D, 0x01, 0x43}), startB699 = Report({1, 0x0C, 0xFE, 0xFE});
  struct Case {
    void (CZelvaneDlg::*handler)();
    bool b699;
    std::vector<Bytes> sent;
    std::uint32_t ms;
  };
  for (bool b699 : {false, true}) {
    const auto& codes = b699 ? codesB699 : codesStandard;
    const Bytes& start = b699 ? startB699 : startStandard;
    // The order of the reports is part of the check. The sequential calibration sends its start
    // before switching the mode on, the handbrake calibration after it; the test steps read the
    // codes before switching the mode off, the serial number step afterwards. Five reports of 100
    // ms make 500, and the calibrate steps take 20 ms more than their six reports.
    for (const Case& c : {
             Case{&CZelvaneDlg::OnStepSetSerialNumber, b699, {modeOff, codes[0], codes[1], records1, records2}, 500},
             Case{&CZelvaneDlg::OnStepCalibrateSequential,
                  b699,
                  {start, modeOn, codes[0], codes[1], records1, records2},
                  620},
             Case{&CZelvaneDlg::OnStepTestSequential, b699, {codes[0], codes[1], modeOff, records1, records2}, 500},
             Case{&CZelvaneDlg::OnStepCalibrateHandbrake,
                  b699,
                  {modeOn, start, codes[0], codes[1], records1, records2},
                  620},
             Case{&CZelvaneDlg::OnStepTestHandbrake, b699, {codes[0], codes[1], modeOff, records1, records2}, 500},
         }) {
      // 0 selects the standard addresses here, just as 0xB695 does in the save tests.
      dlg.m_wBootPID = c.b699 ? kBootPidB699 : 0;
      const std::uint32_t before = host.timeGetTime();
      (dlg.*c.handler)();
      EXPECT_EQ(TakeQueued(), c.sent) << "board " << (c.b699 ? "b699" : "standard");
      EXPECT_EQ(host.timeGetTime() - before, c.ms);
    }
  }
}

TEST_F(StepsTest, EachHandlerSetsItsControls) {
  struct Case {
    int radio;
    bool serialEnabled, fineTuneEnabled, nextEnabled;
    int intensity;
  };
  // With the unit in sequential mode the sequential calibration needs no switch, so NEXT / SAVE
  // can be enabled in its case.
  Live(0, /*handbrakeMode=*/false);  // the mode boxes read sequential
  for (const Case& c :
       {Case{IDC_STEP_CALIB_SEQUENTIAL, false, true, true, 44}, Case{IDC_STEP_TEST_SEQUENTIAL, false, false, false, 44},
        Case{IDC_STEP_SET_SERIAL, true, false, false, 44}}) {
    // Every control starts in a state the handler has to change, or must be seen to leave alone;
    // otherwise a handler that did nothing could pass.
    host.ShowWindow(IDC_BITMAP_OK, true);
    host.ShowWindow(IDC_BITMAP_FAIL, true);
    host.ShowWindow(IDC_SWITCH_PROMPT, false);
    host.SetCheck(IDC_FINE_TUNE, BST_CHECKED);
    dlg.m_nIntensity = 3;
    host.SetFocus(kDialogId);
    if (c.radio == IDC_STEP_SET_SERIAL) {
      dlg.OnStepSetSerialNumber();  // hidden in the calibration layout: entered directly
    } else {
      Enter(c.radio);
    }
    EXPECT_EQ(CheckedRadios(), std::vector<int>{c.radio});
    EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_OK));
    EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_FAIL));
    EXPECT_TRUE(host.IsWindowVisible(IDC_SWITCH_PROMPT));
    EXPECT_EQ(host.IsWindowEnabled(IDC_SERIAL_EDIT), c.serialEnabled) << c.radio;
    // Only the serial number step takes the focus, so that a scan lands in the edit box; the
    // others leave it on the dialog.
    EXPECT_EQ(host.GetFocus(), c.serialEnabled ? IDC_SERIAL_EDIT : kDialogId);
    if (c.radio != IDC_STEP_SET_SERIAL) {
      EXPECT_EQ(host.IsWindowEnabled(IDC_FINE_TUNE), c.fineTuneEnabled) << c.radio;
      EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_UNCHECKED);
      // The sequential calibration sets the intensity to 44, while the sequential test leaves the
      // 3 set above.
      EXPECT_EQ(dlg.m_nIntensity, c.radio == IDC_STEP_CALIB_SEQUENTIAL ? 44 : 3);
    } else {
      EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_CHECKED) << "the serial number step leaves it alone";
    }
    EXPECT_EQ(host.IsWindowEnabled(IDC_NEXT_SAVE), c.nextEnabled) << c.radio;
    TakeQueued();
  }
}

TEST_F(StepsTest, TestStepsStartTheirTests) {
  // Values other than 0 are left in place so that the reset by the step can be seen.
  dlg.m_nTestButton = 1;
  dlg.m_nTestCount = 5;
  dlg.m_nTestFailMask = 2;
  dlg.m_nTestPassMask = 1;
  dlg.m_nAxisTestStep = 17;
  Enter(IDC_STEP_TEST_SEQUENTIAL);
  EXPECT_EQ((std::array{dlg.m_nTestButton, dlg.m_nTestCount, dlg.m_nTestFailMask, dlg.m_nTestPassMask}),
            (std::array{0, 0, 0, 0}));
  EXPECT_EQ(dlg.m_nAxisTestStep, 17) << "the sequential test has no axis test";
  // The first entry has cleared all the masks, so one is set again to show that the handbrake test
  // clears it as well.
  dlg.m_nTestFailMask = 4;
  Enter(IDC_STEP_TEST_HANDBRAKE);
  // The handbrake test begins at button 2, the sequential one at 0, and it also restarts the axis
  // test, so the 17 that survived above is now 0.
  EXPECT_EQ(
      (std::array{dlg.m_nTestButton, dlg.m_nTestCount, dlg.m_nTestFailMask, dlg.m_nTestPassMask, dlg.m_nAxisTestStep}),
      (std::array{2, 0, 0, 0, 0}));
}

TEST_F(StepsTest, PromptAsksForTheModeTheStepNeeds) {
  struct Case {
    bool handbrakeMode;
    int radio;
    const wchar_t* prompt;
    bool nextEnabled;
  };
  // NEXT / SAVE is enabled only for a calibrate step in the mode it needs. The last row shows that
  // a test step keeps it disabled even when the mode is right and the prompt is empty.
  for (const Case& c : {Case{true, IDC_STEP_CALIB_SEQUENTIAL, L"SWITCH TO\r\nSEQUENTIAL", false},
                        Case{false, IDC_STEP_CALIB_SEQUENTIAL, L"", true},
                        Case{false, IDC_STEP_CALIB_HANDBRAKE, L"SWITCH TO\r\nHANDBRAKE", false},
                        Case{true, IDC_STEP_CALIB_HANDBRAKE, L"", true},
                        Case{true, IDC_STEP_TEST_SEQUENTIAL, L"SWITCH TO\r\nSEQUENTIAL", false},
                        Case{false, IDC_STEP_TEST_HANDBRAKE, L"SWITCH TO\r\nHANDBRAKE", false},
                        Case{true, IDC_STEP_TEST_HANDBRAKE, L"", false}}) {
    // Comes before Live, because a mode change acts on the step still checked, and that would be
    // the previous case's.
    UncheckRadiosAndPrompt();
    Live(0, c.handbrakeMode);
    Enter(c.radio);
    EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), c.prompt) << c.radio << " " << c.handbrakeMode;
    EXPECT_EQ(host.IsWindowEnabled(IDC_NEXT_SAVE), c.nextEnabled) << c.radio << " " << c.handbrakeMode;
    TakeQueued();
  }
}

TEST_F(StepsTest, SwitchingTheModeClearsThePromptAndEnablesNextSave) {
  Live(0, /*handbrakeMode=*/true);
  Enter(IDC_STEP_CALIB_SEQUENTIAL);
  ASSERT_FALSE(host.IsWindowEnabled(IDC_NEXT_SAVE));
  // The step is not entered again: the report of the new mode alone has to clear the prompt and
  // enable the button.
  Live(0, /*handbrakeMode=*/false);
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"");
  EXPECT_TRUE(host.IsWindowEnabled(IDC_NEXT_SAVE));
}

// A request equal to the prompt on display changes nothing, so a handler's own enabling stands.
TEST_F(StepsTest, RepeatedPromptRequestLeavesNextSaveAsTheHandlerSetIt) {
  Live(0, /*handbrakeMode=*/true);
  Enter(IDC_STEP_CALIB_SEQUENTIAL);
  ASSERT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"SWITCH TO\r\nSEQUENTIAL");
  // The first entry changed the prompt, and that change disabled the button. This time the same
  // prompt is already shown, so the request is dropped and the enabling done by the handler
  // remains, although the unit is still in handbrake mode.
  Enter(IDC_STEP_CALIB_SEQUENTIAL);
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"SWITCH TO\r\nSEQUENTIAL");
  EXPECT_TRUE(host.IsWindowEnabled(IDC_NEXT_SAVE));
}

}  // namespace
