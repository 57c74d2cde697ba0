#pragma once
// What the live view tells an operator who cannot see it: the graph and the three button boxes in
// words. The readings are compared every frame; only a changed reading is put into words.
#include <array>
#include <cstdint>
#include <string>

#include "liveview/graph_layout.h"

namespace a11y {

// What the graph shows, in numbers.
struct GraphReading {
  bool capturing = false;       // a calibrate step with the sensor settled: lever, range, markers
  bool upDown = false;          // the sequential markers are shown
  bool restTriggerEnd = false;  // the handbrake markers are shown
  int axisTestStep = -1;        // the handbrake test's bar; -1: not shown
  int lever = 0, low = 0, high = 0;
  int up = 0, down = 0;
  int rest = 0, trigger = 0, end = 0;
  bool operator==(const GraphReading&) const = default;
};

// "Lever 150, captured 120 to 200, Up 175, Down 125"; "Axis Test Step 27 of 40, Lever 200";
// empty when the graph shows no step.
std::wstring GraphValue(const GraphReading& r);

// What one button box shows.
struct ButtonBoxReading {
  bool testStep = false;
  graph::ButtonState state{};
  bool operator==(const ButtonBoxReading&) const = default;
};

// "Released"; in a test "Expected, pressed", "Passed, released", "Failed, released".
std::wstring ButtonBoxValue(const ButtonBoxReading& r);

// The names of the graph and of the three boxes, as the graph labels the buttons.
inline constexpr const wchar_t* kGraphName = L"Analog Axis graph";
inline constexpr std::array<const wchar_t*, 3> kButtonBoxNames{L"- / Button 1", L"+ / Button 2", L"(!) / Button 3"};

}  // namespace a11y
