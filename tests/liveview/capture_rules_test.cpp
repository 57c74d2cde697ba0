// The capture's arithmetic: derived positions, the axis test's windows and the button test.
#include <gtest/gtest.h>

#include <vector>

#include "liveview/capture_rules.h"

using namespace capture;

namespace {

// Up is min + range * 6 / 8, and down and trigger are min + range * 2 / 8, in integer arithmetic:
// 0..255 gives 191 and 63. End is min + 2 cut to a byte, so a min of 254 gives 0. Rest is axis - 6
// held at 0, so 4 gives 0 and does not wrap to 254.
TEST(CapturePositions, FromTheRange) {
  struct Case {
    int min, max, axis;
    int up, down, trigger, end, rest;
  };
  // The last case is an empty range, min 255 above max 0, as a capture reset leaves it. The range
  // is then -255 and the division truncates toward zero: 255 - 191 = 64 for up, 255 - 63 = 192 for
  // down and trigger.
  for (const Case& c : {Case{0, 255, 250, 191, 63, 63, 2, 244}, Case{100, 200, 4, 175, 125, 125, 102, 0},
                        Case{0, 0, 6, 0, 0, 0, 2, 0}, Case{254, 255, 255, 254, 254, 254, 0, 249},
                        Case{255, 0, 5, static_cast<std::uint8_t>(255 - 191), static_cast<std::uint8_t>(255 - 63),
                             static_cast<std::uint8_t>(255 - 63), 1, 0}}) {
    EXPECT_EQ(UpPosition(c.min, c.max), c.up) << c.min << ".." << c.max;
    EXPECT_EQ(DownPosition(c.min, c.max), c.down) << c.min << ".." << c.max;
    EXPECT_EQ(TriggerPosition(c.min, c.max), c.trigger) << c.min << ".." << c.max;
    EXPECT_EQ(EndPosition(c.min), c.end) << c.min;
    EXPECT_EQ(RestPosition(c.axis), c.rest) << c.axis;
  }
}

// A step such as 1 has three windows: up to 32 it stays, 33 to 96 moves on, and 97 or more has
// jumped a window and restarts at 0. The cases sit on both sides of such limits. Step 4 differs:
// it waits for 255 and does not restart, even at 0.
TEST(AxisTest, PhaseWindows) {
  struct Case {
    int step, axis, next;
  };
  for (const Case& c : {
           Case{0, 0, 1},   Case{0, 1, 0},   Case{0, 255, 0},  Case{1, 32, 1},  Case{1, 33, 2},    Case{1, 96, 2},
           Case{1, 97, 0},  Case{1, 120, 0}, Case{2, 96, 2},   Case{2, 97, 3},  Case{2, 160, 3},   Case{2, 161, 0},
           Case{3, 160, 3}, Case{3, 161, 4}, Case{3, 224, 4},  Case{3, 225, 0}, Case{4, 254, 4},   Case{4, 255, 5},
           Case{4, 0, 4},   Case{5, 224, 5}, Case{5, 223, 6},  Case{5, 160, 6}, Case{5, 159, 0},   Case{6, 160, 6},
           Case{6, 159, 7}, Case{6, 96, 7},  Case{6, 95, 0},   Case{7, 96, 7},  Case{7, 95, 8},    Case{7, 32, 8},
           Case{7, 31, 0},  Case{8, 0, 9},   Case{39, 32, 40}, Case{40, 0, 40}, Case{40, 200, 40},
       }) {
    EXPECT_EQ(NextAxisTestStep(c.step, c.axis), c.next) << "step " << c.step << " axis " << c.axis;
  }
}

// One stroke is eight steps: 0 enters step 1, then 50, 120 and 200 climb to 4, 255 gives 5, and
// 190, 130 and 60 come down to 8. Four strokes make 32, the fifth 40.
TEST(AxisTest, FiveFullStrokesReachForty) {
  const std::vector<int> stroke{0, 50, 120, 200, 255, 190, 130, 60};
  int step = 0;
  for (int n = 0; n < 4; ++n) {
    for (int axis : stroke) step = NextAxisTestStep(step, axis);
  }
  EXPECT_EQ(step, 32);
  for (int axis : stroke) step = NextAxisTestStep(step, axis);
  EXPECT_EQ(step, 40);
  step = NextAxisTestStep(step, 0);
  EXPECT_EQ(step, 40) << "held at the end";
}

// Frames of buttons: each entry is one frame's pressed mask; the test looks at 0, 1, 2 in turn.
struct ButtonRun {
  ButtonTest state;
  ButtonTestOutcome outcome = ButtonTestOutcome::None;
  int frames = 0;  // frames seen when the outcome came
};
// Works on its own copy of the start state and returns at the first outcome other than None, so
// later frames are not played. The final state is returned as well, which lets a test continue
// from it in a second call.
ButtonRun Play(ButtonTest start, const std::vector<int>& frames, TestKind kind, int axisStep = 0) {
  ButtonRun run{start};
  for (int mask : frames) {
    ++run.frames;
    for (int i = 0; i < 3; ++i) {
      const ButtonTestOutcome o = StepButtonTest(run.state, i, (mask >> i) & 1, kind, axisStep);
      if (o != ButtonTestOutcome::None) {
        run.outcome = o;
        return run;
      }
    }
  }
  return run;
}
// A press needs two frames, the mask and then 0, because press and release are counted separately:
// Cycles(1, 5) is ten frames.
std::vector<int> Cycles(int mask, int n) {
  std::vector<int> frames;
  for (int k = 0; k < n; ++k) {
    frames.push_back(mask);
    frames.push_back(0);
  }
  return frames;
}
// The left operand is taken by value, so the caller's vector stays as it was and b cannot refer to
// the vector that grows.
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ButtonTest, SequentialOrders) {
  const ButtonTest start{0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<int> frames;
    ButtonTestOutcome outcome;
    int failMask;
  };
  const std::vector<Case> cases{
      {"five of - then five of +", Cycles(1, 5) + Cycles(2, 5), ButtonTestOutcome::SequentialPassed, 0},
      {"four of + is not enough", Cycles(1, 5) + Cycles(2, 4), ButtonTestOutcome::None, 0},
      {"+ before - was pressed at all is ignored", Cycles(2, 3) + Cycles(1, 5) + Cycles(2, 5),
       ButtonTestOutcome::SequentialPassed, 0},
      {"+ while - is held for its third press", Cycles(1, 2) + std::vector<int>{1, 3}, ButtonTestOutcome::Failed, 2},
      {"+ between presses of -", Cycles(1, 1) + std::vector<int>{2}, ButtonTestOutcome::Failed, 2},
      {"- again once + is asked for", Cycles(1, 5) + Cycles(2, 1) + std::vector<int>{1}, ButtonTestOutcome::Failed, 1},
      {"a held button counts once", std::vector<int>{1, 1, 1, 1, 0} + Cycles(1, 4) + Cycles(2, 5),
       ButtonTestOutcome::SequentialPassed, 0},
      {"(!) during the test", Cycles(1, 1) + std::vector<int>{4}, ButtonTestOutcome::Failed, 4},
  };
  for (const Case& c : cases) {
    const ButtonRun run = Play(start, c.frames, TestKind::Sequential);
    EXPECT_EQ(run.outcome, c.outcome) << c.name;
    EXPECT_EQ(run.state.failMask, c.failMask) << c.name;
    if (c.outcome == ButtonTestOutcome::SequentialPassed) {
      // For five and five presses that is frame 20; the last press in frame 19 must not pass yet.
      EXPECT_EQ(run.frames, static_cast<int>(c.frames.size())) << c.name << ": passed on the last release";
      EXPECT_EQ(run.state.passMask, 3) << c.name;
      EXPECT_EQ(run.state.button, 2) << c.name;
    }
  }
}

TEST(ButtonTest, HandbrakeNeedsFivePressesAndTheAxisTest) {
  const ButtonTest start{2, 0, 0, 0};
  EXPECT_EQ(Play(start, Cycles(4, 5), TestKind::Handbrake, 38).outcome, ButtonTestOutcome::None);
  ButtonRun run = Play(start, Cycles(4, 5), TestKind::Handbrake, 40);
  EXPECT_EQ(run.outcome, ButtonTestOutcome::HandbrakePassed);
  EXPECT_EQ(run.state.button, kButtonNone);
  EXPECT_EQ(run.state.passMask, 4);
  // Presses done first, then the axis test completing: the first frame that sees 40 passes.
  run = Play(start, Cycles(4, 5), TestKind::Handbrake, 39);
  ASSERT_EQ(run.outcome, ButtonTestOutcome::None);
  EXPECT_EQ(Play(run.state, {0}, TestKind::Handbrake, 40).outcome, ButtonTestOutcome::HandbrakePassed);
  // "-" after the first press of "(!)" fails; before it, it is ignored.
  EXPECT_EQ(Play(start, std::vector<int>{1} + Cycles(4, 5), TestKind::Handbrake, 40).outcome,
            ButtonTestOutcome::HandbrakePassed);
  run = Play(start, Cycles(4, 2) + std::vector<int>{1}, TestKind::Handbrake, 40);
  EXPECT_EQ(run.outcome, ButtonTestOutcome::Failed);
  EXPECT_EQ(run.state.failMask, 1);
}

// Seven presses and releases would count to 14. The count stays at 10, which is five full presses,
// and without a test kind nothing turns it into an outcome.
TEST(ButtonTest, OutsideATestStepTheCountStopsAtTen) {
  const ButtonRun run = Play({0, 0, 0, 0}, Cycles(1, 7), TestKind::None);
  EXPECT_EQ(run.outcome, ButtonTestOutcome::None);
  EXPECT_EQ(run.state, (ButtonTest{0, 10, 0, 1})) << "counted, but no step moves it on";
}

}  // namespace
