// Whole runs against a virtual unit through the real transport: connect, calibrate and test the
// shifter, calibrate and test the handbrake. The unit's memory is compared whole before and after,
// so a write to a wrong address or a stray byte fails.
#include <gtest/gtest.h>

#include "tests/support/whole_run_fixture.h"

using namespace platform;

namespace {

class EndToEndTest : public WholeRunFixture {};

TEST_F(EndToEndTest, WholeRunEndsWithOk) {
  Saved seq{}, hb{};
  CalibrateSequential(seq);
  PressCycles(vunit::Button::Minus, 5);
  PressCycles(vunit::Button::Plus, 5);
  ASSERT_EQ(host.GetCheck(IDC_STEP_CALIB_HANDBRAKE), BST_CHECKED) << "the passed test leads on";
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"SWITCH TO\r\nHANDBRAKE");
  CalibrateAndTestHandbrake(hb);

  EXPECT_EQ(dlg->m_nAxisTestStep, 40);
  EXPECT_EQ(dlg->m_nResult, 1);
  EXPECT_TRUE(host.IsWindowVisible(IDC_BITMAP_OK));
  EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_FAIL));
  EXPECT_EQ(unit->NonVolatile(), Expected(0x48, seq, hb));
  host.RunFor(500);
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_FACTORY_CODE), L"Code: SNxx-SQTW-HBTW") << "read back from the unit";
}

TEST_F(EndToEndTest, SkippedSequentialTestEndsIncomplete) {
  Saved seq{}, hb{};
  CalibrateSequential(seq);
  ASSERT_TRUE(host.Click(IDC_STEP_CALIB_HANDBRAKE));
  CalibrateAndTestHandbrake(hb);

  EXPECT_EQ(dlg->m_nResult, 0);
  EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_OK));
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"Incomplete!");
  EXPECT_EQ(unit->NonVolatile(), Expected(0x4A, seq, hb));
}

TEST_F(EndToEndTest, ButtonOutOfTurnEndsWithFailAndWritesNoFlag) {
  Saved seq{};
  CalibrateSequential(seq);
  PressPlusOutOfTurn();
  EXPECT_EQ(dlg->m_nResult, -1);
  EXPECT_TRUE(host.IsWindowVisible(IDC_BITMAP_FAIL));
  EXPECT_EQ(unit->NonVolatile()[0x07], 0x0A) << "the sequential calibration stays untested";
}

}  // namespace
