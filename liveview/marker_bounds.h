#pragma once
// How far a dragged marker may go: the positions keep their order on the scale, inside the
// captured range (min + 3 <= Down, Down + 6 <= Up <= max - 3 on the sequential side; min + 3 <=
// End, End + 6 <= Trigger, Trigger + 6 <= Rest <= max - 3 on the handbrake side).
#include <algorithm>
#include <cstdint>

namespace markers {

struct Positions {
  int axisMin, axisMax, up, down, rest, trigger, end;
};
struct Bounds {
  int upper, lower;
};

constexpr Bounds BoundsOf(int marker, const Positions& p) {
  switch (marker) {
    case 0:
      return {p.axisMax - 3, p.down + 6};
    case 1:
      return {p.up - 6, p.axisMin + 3};
    case 2:
      return {p.axisMax - 3, p.trigger + 6};
    case 3:
      return {p.rest - 6, p.end + 6};
    default:
      return {p.trigger - 6, p.axisMin + 3};
  }
}

// The scale value under a pointer x pixels from the graph's left edge: clamped at 255 above,
// not below, so that the lower bound decides there.
constexpr int ScaleValue(int x, int graphWidth) { return std::min(x * 255 / (graphWidth - 8), 255); }

// Where the lower bound lies above the upper one, it wins.
constexpr std::uint8_t DraggedPosition(int value, Bounds b) {
  return static_cast<std::uint8_t>(std::max(std::min(value, b.upper), b.lower) & 0xFF);
}

}  // namespace markers
