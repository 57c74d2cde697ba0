// What assistive technology is told about the live view and the results, on the headless back end:
// the texts as tables, then the dialog handing them on (only when they change) and announcing.
#include <gtest/gtest.h>

#include "liveview/accessible_texts.h"
#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

// Each flag adds its own part to the text: `capturing` the lever and the captured range, `upDown`
// the two sequential positions, `restTriggerEnd` the three handbrake ones. A reading with nothing
// set gives an empty text, and an axis test step replaces the range with the step and the lever.
TEST(AccessibleTexts, GraphValue) {
  a11y::GraphReading idle;
  a11y::GraphReading seq;
  seq.capturing = seq.upDown = true;
  seq.lever = 150, seq.low = 120, seq.high = 200, seq.up = 175, seq.down = 125;
  a11y::GraphReading hb;
  hb.capturing = hb.restTriggerEnd = true;
  hb.lever = 230, hb.low = 3, hb.high = 231, hb.rest = 231, hb.trigger = 200, hb.end = 6;
  a11y::GraphReading test;
  test.axisTestStep = 27, test.lever = 99;
  // Copied from `seq` once that is filled in, so 120 to 200, 175 and 125 carry over; with both
  // flags set, the text puts Up and Down ahead of Rest, Trigger and End.
  a11y::GraphReading both = seq;
  both.restTriggerEnd = true, both.rest = 1, both.trigger = 2, both.end = 3;
  const std::pair<a11y::GraphReading, const wchar_t*> cases[] = {
      {idle, L""},
      {seq, L"Lever 150, captured 120 to 200, Up 175, Down 125"},
      {hb, L"Lever 230, captured 3 to 231, Rest 231, Trigger 200, End 6"},
      {test, L"Axis Test Step 27 of 40, Lever 99"},
      {both, L"Lever 150, captured 120 to 200, Up 175, Down 125, Rest 1, Trigger 2, End 3"},
  };
  for (const auto& [reading, text] : cases) EXPECT_EQ(a11y::GraphValue(reading), text);
}

// Pins the precedence within a test step: failed over passed, passed over expected, and the bare
// button state when none of the three is set. Outside a test step all three are ignored, even when
// set.
TEST(AccessibleTexts, ButtonBoxValue) {
  struct Case {
    bool testStep;
    graph::ButtonState b;  // expected, pressed, failed, passed
    const wchar_t* text;
  };
  for (const Case& c : {Case{false, {true, true, true, true}, L"Pressed"},  // outside a test: the button only
                        Case{false, {false, false, false, false}, L"Released"},
                        Case{true, {true, false, false, false}, L"Expected, released"},
                        Case{true, {true, true, false, false}, L"Expected, pressed"},
                        Case{true, {true, false, true, false}, L"Failed, released"},  // failed wins
                        Case{true, {false, true, true, true}, L"Failed, pressed"},
                        Case{true, {true, false, false, true}, L"Passed, released"},
                        Case{true, {false, true, false, false}, L"Pressed"}}) {
    EXPECT_EQ(a11y::ButtonBoxValue({c.testStep, c.b}), c.text);
  }
}

class AccessibleViewTest : public WorkflowFixture {
 protected:
  const HeadlessHost::Area& Graph() const { return host.AreaState(IDA_GRAPH); }
  // Relies on the three box IDs being consecutive, starting at IDA_BUTTON_BOX_1; `i` runs from 0
  // to 2.
  const HeadlessHost::Area& Box(int i) const { return host.AreaState(IDA_BUTTON_BOX_1 + i); }
  // Draws one frame directly, so a test sets the dialog's members first and then reads the areas'
  // values.
  void Frame() { dlg.DrawLiveView(); }
};

TEST_F(AccessibleViewTest, PicturesAreNamedTheSerialBoxLabelledAndTheAreasLieWhereTheyAreDrawn) {
  EXPECT_EQ(host.ControlState(IDC_BITMAP_OK).accessibleName, L"OK");
  EXPECT_EQ(host.ControlState(IDC_BITMAP_FAIL).accessibleName, L"FAIL");
  EXPECT_EQ(host.ControlState(IDC_SERIAL_EDIT).labelledBy, IDC_LABEL_SERIAL_CAPTION);
  // The graph and the three button boxes.
  ASSERT_EQ(host.Areas().size(), 4u);
  EXPECT_EQ(Graph().name, L"Analog Axis graph");
  EXPECT_EQ(Graph().role, AreaRole::Chart);
  EXPECT_EQ(Graph().client, (Rect{22, 40, 22 + 557, 40 + 50})) << "the graph surface's place";
  const wchar_t* names[] = {L"- / Button 1", L"+ / Button 2", L"(!) / Button 3"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Box(i).name, names[i]);
    EXPECT_EQ(Box(i).role, AreaRole::Indicator);
    // Boxes are 24 wide at a pitch of 28, leaving gaps of 4: 22..46, 50..74 and 78..102.
    EXPECT_EQ(Box(i).client, (Rect{22 + 28 * i, 138, 22 + 28 * i + 24, 162})) << "the box's place";
  }
}

TEST_F(AccessibleViewTest, TheGraphsValueFollowsTheFrameAndIsHandedOnOnlyWhenItChanges) {
  Frame();
  EXPECT_EQ(Graph().value, L"");
  // Taken after the first frame, so only a write made by the second, identical one can change the
  // count.
  const int idleWrites = Graph().valueWrites;
  Frame();
  EXPECT_EQ(Graph().valueWrites, idleWrites);

  // A calibrate step in progress, as the live view draws it.
  Check(IDC_STEP_CALIB_SEQUENTIAL, true);
  Check(IDC_CHECK_SEQUENTIAL, true);
  Check(IDC_FINE_TUNE, true);  // positions held as set here
  dlg.m_nSwitchTo = 0;
  dlg.m_dwIntensityChangeTime = host.timeGetTime() - 10000;
  dlg.m_byAxisMin = 120, dlg.m_byAxisMax = 200, dlg.m_byAxis = 150, dlg.m_byUpPos = 175, dlg.m_byDownPos = 125;
  Frame();
  EXPECT_EQ(Graph().value, L"Lever 150, captured 120 to 200, Up 175, Down 125");
  const int writes = Graph().valueWrites;
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(Graph().valueWrites, writes) << "an unchanged reading is not handed on again";
  // One step of the lever alters the text, so exactly one more write is due.
  dlg.m_byAxis = 151;
  Frame();
  EXPECT_EQ(Graph().valueWrites, writes + 1);
  EXPECT_EQ(Graph().value, L"Lever 151, captured 120 to 200, Up 175, Down 125");

  // The handbrake test.
  Check(IDC_STEP_CALIB_SEQUENTIAL, false);
  Check(IDC_CHECK_SEQUENTIAL, false);
  Check(IDC_STEP_TEST_HANDBRAKE, true);
  Check(IDC_CHECK_HANDBRAKE, true);
  // The captured range of 120 to 200 is still in the dialog, yet the axis test's text leaves it
  // out.
  dlg.m_nAxisTestStep = 27;
  dlg.m_byAxis = 99;
  Frame();
  // The step is read back from the dialog after the frame, so the expected text follows the member
  // and not the 27 set above.
  EXPECT_EQ(Graph().value, FormatW(L"Axis Test Step %d of 40, Lever 99", dlg.m_nAxisTestStep));
}

// Gives each box a different state: bit 0 of the pass mask marks box 0, the zero-based test button
// 1 makes box 1 the expected one, and 0x80 in the third button byte presses box 2.
TEST_F(AccessibleViewTest, ButtonBoxValuesSayWhatIsExpectedAndWhatPassedAndIgnoreTheBlink) {
  Check(IDC_STEP_TEST_SEQUENTIAL, true);
  dlg.m_nSwitchTo = 0;
  dlg.m_nTestButton = 1;
  dlg.m_nTestPassMask = 1;
  dlg.m_abyButton = {0, 0, 0x80};
  host.SetTime(70000);
  Frame();
  EXPECT_EQ(Box(0).value, L"Passed, released");
  EXPECT_EQ(Box(1).value, L"Expected, released");
  EXPECT_EQ(Box(2).value, L"Pressed");
  const int writes = Box(1).valueWrites;
  host.SetTime(70300);  // the expected box has blinked off
  Frame();
  EXPECT_EQ(Box(1).valueWrites, writes);
  // Bit 1 is box 1, which is still the expected button: failed takes over from expected.
  dlg.m_nTestFailMask = 2;
  Frame();
  EXPECT_EQ(Box(1).value, L"Failed, released");
}

// The whole list is compared, so a second announcement fails the test as surely as a wrong control
// or text. 0x4B is 0x49 with bit 0x02 added, and with it a passed result is announced through the
// switch prompt as incomplete instead of as OK.
TEST_F(AccessibleViewTest, AResultIsAnnouncedOnceAsShown) {
  using A = HeadlessHost::Announcement;
  struct Case {
    bool passed;
    std::uint8_t flags;
    A said;
  };
  for (const Case& c : {Case{true, 0x49, {IDC_BITMAP_OK, L"OK"}}, Case{false, 0x49, {IDC_BITMAP_FAIL, L"FAIL"}},
                        Case{true, 0x4B, {IDC_SWITCH_PROMPT, L"Incomplete!"}}}) {
    // The host is shared by all three cases, so the previous case's announcement must go first.
    host.ClearAnnouncements();
    dlg.m_byProductionFlags = c.flags;
    dlg.ShowTestResult(c.passed);
    host.RunFor(3000);  // the blink, if any
    EXPECT_EQ(host.Announcements(), std::vector<A>{c.said});
  }
}

// The prompt appears when the chosen step and the lever's mode disagree: first a sequential step
// in handbrake mode, later a handbrake step in sequential mode.
TEST_F(AccessibleViewTest, TheSwitchPromptIsAnnouncedWhenItChangesNotAtEveryBlink) {
  using A = HeadlessHost::Announcement;
  Live(0, /*handbrakeMode=*/true);
  // Drops anything announced while the first live pass set the mode, so the counts below start at
  // zero.
  host.ClearAnnouncements();
  ASSERT_TRUE(host.Click(IDC_STEP_CALIB_SEQUENTIAL));
  // Repeated passes with the same mismatch, then three seconds of host time, must still leave a
  // single announcement.
  for (int i = 0; i < 5; ++i) Live(0, true);
  host.RunFor(3000);
  EXPECT_EQ(host.Announcements(), (std::vector<A>{{IDC_SWITCH_PROMPT, L"SWITCH TO\r\nSEQUENTIAL"}}));
  // The mode now agrees with the sequential step, which empties the prompt.
  Live(0, /*handbrakeMode=*/false);
  EXPECT_EQ(host.Announcements().size(), 1u) << "an emptied prompt says nothing";
  ASSERT_TRUE(host.Click(IDC_STEP_CALIB_HANDBRAKE));
  EXPECT_EQ(host.Announcements().back(), (A{IDC_SWITCH_PROMPT, L"SWITCH TO\r\nHANDBRAKE"}));
  EXPECT_EQ(host.Announcements().size(), 2u);
}

}  // namespace
