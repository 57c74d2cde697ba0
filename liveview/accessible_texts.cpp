/*
 * Turns readings of the live graph and the button boxes into the phrases handed to assistive
 * technology. The text depends on the reading alone, so equal readings give equal words and the
 * dialog can skip the call when nothing changed.
 */
#include "liveview/accessible_texts.h"

#include "liveview/capture_rules.h"
#include "platform/cdialogex.h"

namespace a11y {

namespace {
void Append(std::wstring& out, const std::wstring& part) {
  if (!out.empty()) out += L", ";
  out += part;
}
}  // namespace

std::wstring GraphValue(const GraphReading& r) {
  using platform::FormatW;
  std::wstring v;
  // Step 0 is a real state of the test and is spoken; only a negative step leaves the bar out.
  if (r.axisTestStep >= 0) {
    Append(v, FormatW(L"Axis Test Step %d of %d", r.axisTestStep, capture::kAxisTestSteps));
    Append(v, FormatW(L"Lever %d", r.lever));
  }
  if (r.capturing) {
    Append(v, FormatW(L"Lever %d, captured %d to %d", r.lever, r.low, r.high));
    if (r.upDown) Append(v, FormatW(L"Up %d, Down %d", r.up, r.down));
    if (r.restTriggerEnd) Append(v, FormatW(L"Rest %d, Trigger %d, End %d", r.rest, r.trigger, r.end));
  }
  return v;
}

std::wstring ButtonBoxValue(const ButtonBoxReading& r) {
  const std::wstring pressed = r.state.pressed ? L"pressed" : L"released";
  if (r.testStep) {
    // The order is a priority: a box with both failed and passed set reads as failed.
    if (r.state.failed) return L"Failed, " + pressed;
    if (r.state.passed) return L"Passed, " + pressed;
    if (r.state.expected) return L"Expected, " + pressed;
  }
  return r.state.pressed ? L"Pressed" : L"Released";
}

}  // namespace a11y
