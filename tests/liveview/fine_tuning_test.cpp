// Fine-tuning by mouse: which marker a press grabs, where a drag may take it, and what a grab
// stops. In the headless window the graph's left edge is at client x 22, the track from y 40 to 70.
#include <gtest/gtest.h>

#include "liveview/marker_bounds.h"
#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

constexpr int kLeft = 22;
constexpr int kMid = 55;  // a y on the track

TEST(MarkerBounds, KeepThePositionsInOrder) {
  const markers::Positions p{20, 230, 150, 80, 200, 10, 40};
  struct Case {
    int marker, value, result;
  };
  for (const Case& c : {Case{0, 255, 227}, Case{0, 0, 86}, Case{0, 100, 100}, Case{1, 255, 144}, Case{1, 0, 23},
                        Case{2, 255, 227}, Case{2, 0, 16}, Case{3, 255, 194}, Case{3, 0, 46}, Case{4, 255, 23},
                        Case{4, 0, 23}}) {  // End: upper 4 below lower 23, the lower wins
    EXPECT_EQ(markers::DraggedPosition(c.value, markers::BoundsOf(c.marker, p)), c.result)
        << "marker " << c.marker << " at " << c.value;
  }
}

TEST(MarkerBounds, PointerToScale) {
  EXPECT_EQ(markers::ScaleValue(0, 557), 0);
  EXPECT_EQ(markers::ScaleValue(549, 557), 255);
  EXPECT_EQ(markers::ScaleValue(700, 557), 255) << "clamped above";
  EXPECT_EQ(markers::ScaleValue(-30, 557), -13) << "not below: the lower bound decides";
  EXPECT_EQ(markers::ScaleValue(277, 557), 128);
}

class FineTuningTest : public WorkflowFixture {
 protected:
  void Step(bool handbrake) {
    Check(IDC_STEP_CALIB_SEQUENTIAL, !handbrake);
    Check(IDC_STEP_CALIB_HANDBRAKE, handbrake);
    Check(IDC_CHECK_SEQUENTIAL, !handbrake);
    Check(IDC_CHECK_HANDBRAKE, handbrake);
  }
  int Hit(int x, int y = kMid) {
    int left = 0, width = 0;
    const int marker = dlg.HitTestMarker(left, width, x, y);
    EXPECT_EQ(left, kLeft);
    EXPECT_EQ(width, 557);
    return marker;
  }
};

TEST_F(FineTuningTest, HitWindowAroundTheDrawnMarker) {
  Step(false);
  dlg.m_anMarkerX = {101, -1, -1, -1, -1};  // drawn from surface x 100
  for (auto [dx, hit] :
       {std::pair{97, -1}, std::pair{98, 0}, std::pair{101, 0}, std::pair{103, 0}, std::pair{104, -1}}) {
    EXPECT_EQ(Hit(kLeft + dx), hit) << dx;
  }
  EXPECT_EQ(Hit(kLeft + 101, 40), -1) << "above the track";
  EXPECT_EQ(Hit(kLeft + 101, 41), 0);
  EXPECT_EQ(Hit(kLeft + 101, 69), 0);
  EXPECT_EQ(Hit(kLeft + 101, 70), -1) << "below the track";
}

TEST_F(FineTuningTest, CandidatesFollowTheStepAndTheMode) {
  dlg.m_anMarkerX = {101, 101, 101, 101, 101};
  Step(false);
  EXPECT_EQ(Hit(kLeft + 101), 0);
  Step(true);
  EXPECT_EQ(Hit(kLeft + 101), 2) << "the lower index first: rest before trigger before end";
  dlg.m_anMarkerX = {101, 101, -1, 101, 101};
  EXPECT_EQ(Hit(kLeft + 101), 3);
  Check(IDC_CHECK_HANDBRAKE, false);  // the unit in the other mode
  EXPECT_EQ(Hit(kLeft + 101), -1);
  for (int radio : {IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_TEST_HANDBRAKE}) {
    for (int id : {1003, 1005, 1022, 1004, 1023}) Check(id, id == radio);
    Check(IDC_CHECK_HANDBRAKE, true);
    Check(IDC_CHECK_SEQUENTIAL, true);
    EXPECT_EQ(Hit(kLeft + 101), -1) << radio;
  }
}

// A marker the last frame did not draw (during the settle time, say) holds -1: the window around
// it would reach the graph's left edge, where nothing can be grabbed.
TEST_F(FineTuningTest, AnUndrawnMarkerIsNeverGrabbed) {
  Step(false);
  dlg.m_anMarkerX = {-1, -1, -1, -1, -1};
  for (int dx = -4; dx <= 1; ++dx) EXPECT_EQ(Hit(kLeft + dx), -1) << dx;
  host.LButtonDown({kLeft, kMid});
  EXPECT_EQ(dlg.m_nDragMarker, -1);
  EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_UNCHECKED);
}

TEST_F(FineTuningTest, DragWithinBoundsThenRelease) {
  Step(false);
  dlg.m_byAxisMin = 20;
  dlg.m_byAxisMax = 230;
  dlg.m_byUpPos = 150;
  dlg.m_byDownPos = 80;
  dlg.m_nSwitchTo = 0;
  dlg.m_dwIntensityChangeTime = host.timeGetTime() - 10000;
  dlg.DrawLiveView();
  const int c0 = dlg.m_anMarkerX[0];
  host.MouseMove({kLeft + c0, kMid});
  EXPECT_EQ(dlg.m_nHoverMarker, 0);
  EXPECT_EQ(host.HandCursorCount(), 1);
  host.LButtonDown({kLeft + c0, kMid});
  EXPECT_EQ(dlg.m_nDragMarker, 0);
  EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_CHECKED) << "a grab turns fine-tuning on";
  host.MouseMove({kLeft + 700, kMid});
  EXPECT_EQ(dlg.m_byUpPos, 227);
  EXPECT_EQ(dlg.m_nHoverMarker, -1);
  EXPECT_EQ(host.HandCursorCount(), 1) << "no hand away from a marker";
  host.MouseMove({kLeft - 50, 5});  // off the graph, above it: the drag goes on
  EXPECT_EQ(dlg.m_byUpPos, 86);
  host.MouseMove({kLeft + 277, kMid});
  EXPECT_EQ(dlg.m_byUpPos, 128);
  host.LButtonUp({900, 900});  // released anywhere
  EXPECT_EQ(dlg.m_nDragMarker, -1);
  host.MouseMove({kLeft + 400, kMid});
  EXPECT_EQ(dlg.m_byUpPos, 128) << "the marker stays where it was let go";
}

TEST_F(FineTuningTest, AGrabStopsTheAutomaticPositions) {
  Step(true);
  dlg.m_nSwitchTo = 0;
  dlg.m_dwIntensityChangeTime = host.timeGetTime() - 10000;
  dlg.m_byAxisMin = 10;
  dlg.m_byAxisMax = 250;
  dlg.m_byAxis = 200;
  dlg.DrawLiveView();
  EXPECT_EQ(dlg.m_byTriggerPos, 70);
  host.LButtonDown({kLeft + dlg.m_anMarkerX[3], kMid});
  ASSERT_EQ(dlg.m_nDragMarker, 3);
  host.LButtonUp({kLeft, kMid});
  dlg.m_byTriggerPos = 99;
  dlg.m_byAxis = 150;
  dlg.DrawLiveView();
  EXPECT_EQ(dlg.m_byTriggerPos, 99);
  EXPECT_EQ(dlg.m_byTopRestPos, 194) << "held at what the last frame before the grab derived";
}

}  // namespace
