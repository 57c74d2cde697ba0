#pragma once
// Where and in what colour the live view draws: the graph's geometry from the group box, the
// 0..255 scale, the markers, the names under them, the test bar and the button boxes. Pure, so
// each rule can be checked alone.
#include <cstdint>
#include <string>

#include "platform/gdi.h"
#include "platform/types.h"

namespace graph {

using platform::COLORREF;
using platform::RGB;

inline constexpr COLORREF kOutline = RGB(32, 32, 32);
inline constexpr COLORREF kTrack = RGB(184, 184, 184);
inline constexpr COLORREF kTextStrip = RGB(248, 248, 248);
inline constexpr COLORREF kBand = RGB(80, 80, 80);  // captured range, test bar background, idle boxes
inline constexpr COLORREF kHandbrakeMarker = RGB(239, 168, 0);
inline constexpr COLORREF kHandbrakeMarkerHover = RGB(255, 216, 63);
inline constexpr COLORREF kSequentialMarker = RGB(3, 134, 235);
inline constexpr COLORREF kSequentialMarkerHover = RGB(83, 198, 255);
inline constexpr COLORREF kDragged = RGB(255, 255, 255);
inline constexpr COLORREF kCursor = RGB(36, 220, 16);
inline constexpr COLORREF kCursorOutline = RGB(17, 86, 10);
inline constexpr COLORREF kPassed = RGB(36, 220, 16);
inline constexpr COLORREF kFailed = RGB(220, 36, 16);
inline constexpr COLORREF kPressed = RGB(0, 140, 191);
inline constexpr COLORREF kExpected = RGB(255, 255, 63);
inline constexpr COLORREF kExpectedPressed = RGB(16, 220, 255);
inline constexpr COLORREF kBlack = RGB(0, 0, 0);
inline constexpr COLORREF kWhite = RGB(255, 255, 255);

// The graph surface and where it lands, from the window rectangles of the "Analog Axis" group
// box and of the dialog (frame included).
struct Geometry {
  int destX, destY;   // in the client area
  int width, height;  // BW, BH
  int span;           // S: the pixels that positions 0..255 spread over
  int X(int position) const { return position * span / 255 + 3; }
  int TrackBottom() const { return height - 20; }
};
Geometry GeometryOf(const platform::Rect& group, const platform::Rect& dialog);

// A marker drawn with its left edge at left: its fill, widened by a pixel on each side while it
// is under the mouse or dragged.
platform::Rect MarkerRect(int left, int trackBottom, bool widened);
COLORREF MarkerColour(bool handbrakeMarker, bool hovered, bool dragged);

// The trigger's name sits centred under its marker in the middle third between end and rest,
// otherwise on the side away from the nearer of the two.
struct TextPlace {
  int left, right;
  unsigned align;  // DT_LEFT, DT_CENTER or DT_RIGHT
  friend bool operator==(const TextPlace&, const TextPlace&) = default;
};
TextPlace TriggerNamePlace(int triggerCentre, int endCentre, int restCentre);

// The test bar's fill, from dark red at step 0 to green at the last step, and its outline.
struct BarColours {
  COLORREF fill, outline;
};
BarColours TestBarColours(int step, int steps);

// Where the lever's value is written on the test bar: right of the fill in white while it is
// short, inside its end in black once it is long.
struct ValueText {
  std::wstring text;
  platform::Rect rect;
  unsigned align;
  COLORREF colour;
};
ValueText TestBarValue(int axis, int span, int barBottom);

// A button box during a test: the expected button flashes for 250 ms of every 700 ms.
struct ButtonState {
  bool expected, pressed, failed, passed;
  bool operator==(const ButtonState&) const = default;
};
// Box i (0 to 2) in the client area, from the window rectangles of the "Buttons" group box and of
// the dialog (frame included).
inline constexpr int kButtonBoxSize = 24;
platform::Rect ButtonBoxRect(const platform::Rect& group, const platform::Rect& dialog, int i);
COLORREF ButtonBoxColour(bool testStep, std::uint32_t now, const ButtonState& b);

}  // namespace graph
