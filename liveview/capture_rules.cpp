/*
 * Advances the button test by one look at one button, keeping all its state in the caller's
 * ButtonTest. Edges are counted by parity, an even count waiting for a press and an odd one for a
 * release, so a button held over many frames counts once.
 */
#include "liveview/capture_rules.h"

namespace capture {

namespace {
constexpr int kEdgesToPass = 10;  // five presses, five releases
}  // namespace

ButtonTestOutcome StepButtonTest(ButtonTest& t, int i, bool pressed, TestKind kind, int axisTestStep) {
  if (pressed) {
    if (i == t.button) {
      if (t.count % 2 == 0) ++t.count;
    } else if (t.count > 0) {
      // Nothing here clears the mask, and both passes need it to be 0.
      t.failMask |= 1 << i;
      return ButtonTestOutcome::Failed;
    }
  } else if (i == t.button && t.count % 2 == 1) {
    ++t.count;
    if (t.count >= kEdgesToPass) {
      t.count = kEdgesToPass;
      t.passMask |= 1 << t.button;
    }
  }

  if (kind == TestKind::Sequential) {
    if (t.count == kEdgesToPass) {
      t.count = 0;
      if (t.button < 2) ++t.button;
      if (t.button == 2 && t.failMask == 0 && (t.passMask & 0x3) == 0x3) return ButtonTestOutcome::SequentialPassed;
    }
  } else if (kind == TestKind::Handbrake) {
    if (t.count == kEdgesToPass) {
      t.count = 0;
      if (t.button == 2) t.button = kButtonNone;
    }
    // Tested on every call, because the button cycles and the axis strokes can finish in either
    // order.
    if (t.button == kButtonNone && t.failMask == 0 && axisTestStep == kAxisTestSteps) {
      return ButtonTestOutcome::HandbrakePassed;
    }
  }
  return ButtonTestOutcome::None;
}

}  // namespace capture
