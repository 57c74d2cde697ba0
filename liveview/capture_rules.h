#pragma once
// The arithmetic of the capture and the tests: positions derived from the captured range, the
// axis test's windows and the button test's counting. Pure, so each rule can be checked alone.
#include <cstdint>

namespace capture {

constexpr std::uint8_t Low(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

// Sequential: "- / Button 1" (up) at three quarters of the range, "+ / Button 2" (down) at one.
constexpr std::uint8_t UpPosition(int min, int max) { return Low(min + ((max - min) * 6) / 8); }
constexpr std::uint8_t DownPosition(int min, int max) { return Low(min + ((max - min) * 2) / 8); }

// Handbrake: the trigger a quarter of the range above the minimum, the end just above it, and
// the rest a little below where the lever is now.
constexpr std::uint8_t TriggerPosition(int min, int max) { return Low(min + (max - min) / 4); }
constexpr std::uint8_t EndPosition(int min) { return Low(min + 2); }
constexpr std::uint8_t RestPosition(int axis) { return axis < 6 ? 0 : Low(axis - 6); }

// The axis test: five strokes 0 -> 255 -> 0, each passing eight windows in turn, one step per
// frame at most. A lever that skips a window starts the test again.
inline constexpr int kAxisTestSteps = 40;
constexpr int NextAxisTestStep(int step, int axis) {
  const int k = step % 8;
  int next = step;
  if (k == 0) {
    if (axis == 0) next = step + 1;
  } else if (k == 4) {
    if (axis == 255) next = step + 1;
  } else if (k < 4) {  // going up: 64k - 32 < axis <= 64k + 32
    if (axis > 64 * k + 32) {
      next = 0;
    } else if (axis > 64 * k - 32) {
      next = step + 1;
    }
  } else {  // going down: 64(4 - k) + 224 <= axis < 64(4 - k) + 288
    const int low = 64 * (4 - k) + 224;
    if (axis < low) {
      next = 0;
    } else if (axis < low + 64) {
      next = step + 1;
    }
  }
  return next > kAxisTestSteps ? kAxisTestSteps : next;
}

// The button test: the expected button pressed and released five times, in turn; a button
// pressed out of turn fails the test once the expected one has been pressed.
enum class TestKind { None, Sequential, Handbrake };
enum class ButtonTestOutcome { None, Failed, SequentialPassed, HandbrakePassed };
inline constexpr int kButtonNone = 3;  // the handbrake test has no button left to ask for

struct ButtonTest {
  int button = 0;    // expected next: 0 "-", 1 "+", 2 "(!)", 3 none
  int count = 0;     // press and release edges of the expected button, 0..10
  int failMask = 0;  // bit i: button i pressed out of turn
  int passMask = 0;  // bit i: button i completed its five cycles
  friend bool operator==(const ButtonTest&, const ButtonTest&) = default;
};

// One look at button i in one frame. axisTestStep matters to the handbrake test only.
ButtonTestOutcome StepButtonTest(ButtonTest& t, int i, bool pressed, TestKind kind, int axisTestStep);

}  // namespace capture
