/*
 * Works out rectangles, colours and text places for the graph and the button boxes from plain
 * numbers, without drawing. Mouse hit-testing and the accessible areas use the same geometry, so a
 * changed offset here moves them too.
 */
#include "liveview/graph_layout.h"

#include <algorithm>
#include <cstdlib>

#include "platform/cdialogex.h"

namespace graph {

Geometry GeometryOf(const platform::Rect& group, const platform::Rect& dialog) {
  Geometry g{};
  // Subtracting the dialog's corner makes the position relative to the dialog: a group at 120 in a
  // dialog at 100 gives 24.
  g.destX = group.left - dialog.left + 4;
  g.destY = group.top - dialog.top - 2;
  g.width = group.Width() - 23;
  g.height = group.Height() - 50;
  g.span = g.width - 11;
  return g;
}

platform::Rect MarkerRect(int left, int trackBottom, bool widened) {
  // Widening adds one pixel on each side, so the marker keeps its centre.
  return widened ? platform::Rect{left - 1, 1, left + 4, trackBottom} : platform::Rect{left, 1, left + 3, trackBottom};
}

COLORREF MarkerColour(bool handbrakeMarker, bool hovered, bool dragged) {
  if (dragged) return kDragged;
  if (handbrakeMarker) return hovered ? kHandbrakeMarkerHover : kHandbrakeMarker;
  return hovered ? kSequentialMarkerHover : kSequentialMarker;
}

TextPlace TriggerNamePlace(int cT, int cE, int cR) {
  const int d1 = cT - cE;
  const int d2 = cR - cE;
  // In the middle third between end and rest the name is centred on the trigger: with cE 10, cR
  // 100 and cT 55, d1 is 45, between 30 and 60. Otherwise it extends to the left when the rest
  // marker is nearer than the end marker, else to the right.
  if (d2 / 3 < d1 && d1 < (2 * d2) / 3) return {cT - 37, cT + 37, platform::DT_CENTER};
  if (std::abs(cT - cR) < std::abs(cT - cE)) return {cT - 75, cT, platform::DT_RIGHT};
  return {cT, cT + 75, platform::DT_LEFT};
}

BarColours TestBarColours(int step, int steps) {
  const int v = std::min(step * 255 / steps, 255);
  // Fades from red to green: step 0 of 40 gives (160, 0, 0), step 20 (80, 127, 0), step 40 (0,
  // 255, 0). steps must not be 0.
  const COLORREF fill = RGB((256 - v) * 160 / 255, v, 0);
  return {fill, RGB(platform::GetRValue(fill) >> 1, platform::GetGValue(fill) >> 1, platform::GetBValue(fill) >> 1)};
}

ValueText TestBarValue(int axis, int span, int barBottom) {
  // At axis 255 this is span + 9, the right edge of the text area. Low values are written to the
  // right of this point, high ones to the left of it.
  const int end = axis * (span + 8) / 255 + 1;
  if (axis < 128) {
    return {platform::FormatW(L" %d", axis), {end, 1, span + 9, barBottom}, platform::DT_LEFT, kWhite};
  }
  return {platform::FormatW(L"%d ", axis), {1, 1, end, barBottom}, platform::DT_RIGHT, kBlack};
}

platform::Rect ButtonBoxRect(const platform::Rect& group, const platform::Rect& dialog, int i) {
  const int left = group.left - dialog.left + 4 + (kButtonBoxSize + 4) * i;
  const int top = group.top - dialog.top - 10;
  return {left, top, left + kButtonBoxSize, top + kButtonBoxSize};
}

COLORREF ButtonBoxColour(bool testStep, std::uint32_t now, const ButtonState& b) {
  if (!testStep) return kBand;
  // The expected colour shows for 250 ms of every 700 ms; in between, the box shows its failed,
  // passed or pressed state.
  if (now % 700 < 250 && b.expected) return b.pressed ? kExpectedPressed : kExpected;
  if (b.failed) return kFailed;
  if (b.passed) return kPassed;
  return b.pressed ? kPressed : kTrack;
}

}  // namespace graph
