// The intensity table, SetIntensity on both boards and the settle-time rule.
#include <gtest/gtest.h>

#include "protocol/intensity.h"
#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

TEST(IntensityTable, RowsAsTabled) {
  struct Case {
    int index, code;
    double percent;
  };
  for (const Case& c : {Case{0, 31, 31.3}, Case{22, 9, 100.0}, Case{24, 47, 117.6}, Case{27, 6, 142.8},
                        Case{39, 2, 333.4}, Case{43, 1, 500.0}, Case{44, 67, 571.5}}) {
    EXPECT_EQ(intensity::kTable[static_cast<std::size_t>(c.index)].code, c.code) << c.index;
    EXPECT_EQ(intensity::kTable[static_cast<std::size_t>(c.index)].percent, c.percent) << c.index;
  }
  for (std::size_t i = 1; i < intensity::kTable.size(); ++i) {
    EXPECT_LT(intensity::kTable[i - 1].percent, intensity::kTable[i].percent) << "rows run up in gain, at " << i;
  }
}

// A code is not its row number: row 44 holds code 67, while code 44 is in no row and yields -1.0,
// the result for an unknown code.
TEST(IntensityTable, GainIsLookedUpByCodeNotByIndex) {
  EXPECT_EQ(intensity::GainPercentFromCode(67), 571.5);
  EXPECT_EQ(intensity::GainPercentFromCode(9), 100.0);
  EXPECT_EQ(intensity::GainPercentFromCode(31), 31.3);
  for (int absent : {0, 44, 48, 255, -1}) EXPECT_EQ(intensity::GainPercentFromCode(absent), -1.0) << absent;
}

// The rows fit a signed now - mark: reports stay muted while it is at most the settle time, the
// capture waits while it is below it, so at exactly 600 the capture may run though reports are
// still muted. From 0xFFFFFF00 to 0x100 is 512 ms across the wrap.
TEST(SettleRule, PollMutesThroughTheSettleTimeAndTheCaptureUntilIt) {
  struct Case {
    std::uint32_t now, mark, settle;
    bool muted, settling;
  };
  for (const Case& c :
       {Case{1600, 1000, 600, true, false}, Case{1601, 1000, 600, false, false}, Case{1599, 1000, 600, true, true},
        Case{1000, 1750, 600, true, true},  // mark ahead
        Case{2350, 1750, 600, true, false}, Case{2351, 1750, 600, false, false}, Case{1075, 1000, 75, true, false},
        Case{1074, 1000, 75, true, true}, Case{0x00000100u, 0xFFFFFF00u, 600, true, true},  // across the wrap
        Case{0x00000200u, 0xFFFFFF00u, 600, false, false}}) {
    EXPECT_EQ(intensity::LiveReportsMuted(c.now, c.mark, c.settle), c.muted) << c.now << " " << c.mark;
    EXPECT_EQ(intensity::CaptureSettling(c.now, c.mark, c.settle), c.settling) << c.now << " " << c.mark;
  }
}

// The amount depends on the distance to the nearer end of 0 to 255, with steps at up to 1, up to 7
// and up to 15, and none from 16 on. Axis 240 is 15 from the top and so matches axis 15.
TEST(StepDown, AmountByDistanceFromTheEndsPerBoard) {
  struct Case {
    int axis, standard, b699;
  };
  for (const Case& c : {Case{0, 4, 14}, Case{1, 4, 14}, Case{2, 2, 6}, Case{7, 2, 6}, Case{8, 1, 2}, Case{15, 1, 2},
                        Case{16, 0, 0}, Case{128, 0, 0}, Case{239, 0, 0}, Case{240, 1, 2}, Case{247, 1, 2},
                        Case{248, 2, 6}, Case{253, 2, 6}, Case{254, 4, 14}, Case{255, 4, 14}}) {
    EXPECT_EQ(intensity::StepDownAmount(c.axis, false), c.standard) << c.axis;
    EXPECT_EQ(intensity::StepDownAmount(c.axis, true), c.b699) << c.axis;
  }
}

class SetIntensityTest : public WorkflowFixture {};

// On the standard board the argument is a table row and that row's code is sent, 67 for row 44; 45
// falls back to row 0, code 31. The 0xB699 board takes the value itself, sent twice, 254 as 0xFE
// 0xFE.
TEST_F(SetIntensityTest, SendsTheCommandOfTheBoardAndStartsTheSettleTime) {
  struct Case {
    bool b699;
    int n;
    Bytes sent;
    int stored;
  };
  for (const Case& c :
       {Case{false, 44, Report({1, 0x08, 0x2D, 0x01, 0x43}), 44}, Case{false, 45, Report({1, 0x08, 0x2D, 0x01, 31}), 0},
        Case{false, 22, Report({1, 0x08, 0x2D, 0x01, 9}), 22}, Case{false, 0, Report({1, 0x08, 0x2D, 0x01, 31}), 0},
        Case{true, 254, Report({1, 0x0C, 0xFE, 0xFE}), 254}, Case{true, 0, Report({1, 0x0C, 0x00, 0x00}), 0}}) {
    dlg.m_wBootPID = c.b699 ? kBootPidB699 : 0xB695;
    // A timer left from the row before would satisfy the period check below even if this call
    // started none.
    host.KillTimer(kTimerCaptureReset);
    host.SetTime(40000);
    dlg.SetIntensity(c.n);
    EXPECT_EQ(TakeQueued(), std::vector<Bytes>{c.sent}) << c.n;
    EXPECT_EQ(dlg.m_nIntensity, c.stored) << c.n;
    EXPECT_EQ(dlg.m_dwIntensityChangeTime, 40100u) << "marked after the queue's 100 ms";
    EXPECT_EQ(host.TimerPeriod(kTimerCaptureReset), 300u);
  }
}

TEST_F(SetIntensityTest, WithoutAUnitNothingHappens) {
  dlg.m_pDevice.reset();
  dlg.m_nIntensity = 7;
  dlg.m_dwIntensityChangeTime = 123;
  // A sent command moves the clock on by 100 ms, so an unchanged clock shows that nothing waited
  // on the queue.
  const std::uint32_t before = host.timeGetTime();
  dlg.SetIntensity(44);
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_EQ(dlg.m_nIntensity, 7);
  EXPECT_EQ(dlg.m_dwIntensityChangeTime, 123u);
  EXPECT_FALSE(host.TimerActive(kTimerCaptureReset));
  EXPECT_EQ(host.timeGetTime(), before);
}

}  // namespace
