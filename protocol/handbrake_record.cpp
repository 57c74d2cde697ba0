/*
 * Turns rest, trigger and end positions into the 8-byte record and back. Build scales the trigger
 * into the range and Read reverses that for the current format. ConvertOlder undoes the older
 * scaling and yields absolute positions, the form Build takes.
 */
#include "protocol/handbrake_record.h"

#include <algorithm>
#include <cstdlib>

namespace hbrecord {

namespace {
constexpr std::uint8_t Low(int v) { return static_cast<std::uint8_t>(v & 0xFF); }
}  // namespace

Record Build(Positions p, RelativeOverflow overflow) {
  int rest = p.rest;
  int end = p.end;
  int relative = 128;
  if (rest > end) {
    // Integer division truncates, so a trigger can read back one lower: rest 200, end 100 and
    // trigger 125 store 25 * 255 / 100 = 63, which Read turns into 124.
    relative = ((p.trigger - end) * 255) / (rest - end);
    if (overflow == RelativeOverflow::Clamp) relative = std::clamp(relative, 0, 255);
  } else if (end < 128) {
    rest = end + 2;
  } else if (rest >= 2) {
    end = rest - 2;
  } else {
    rest = 128;
    end = 64;
  }
  return {kCurrentFormat, 0x00, Low(rest), Low(relative), Low(end), 0x00, 0x00, 0x00};
}

Positions Read(std::span<const std::uint8_t, 8> r) {
  Positions p{r[kRestByte], r[kTriggerByte], r[kEndByte]};
  if (r[kFormatByte] == kCurrentFormat) p.trigger = Low(((p.rest - p.end) * r[kTriggerByte]) / 255 + p.end);
  return p;
}

std::optional<Conversion> ConvertOlder(std::span<const std::uint8_t, 8> r) {
  const int rest = r[kRestByte];
  const int stored = r[kTriggerByte];
  const int end = r[kEndByte];
  if (r[kFormatByte] != kOlderFormat || rest == 0 || stored == 0 || end == 0) return std::nullopt;
  const int base = end - 2;
  // With end 52 and stored 120, base is 50, span 80 and top 130; m is then 125, so a rest of 123
  // to 127 is recognised and the trigger becomes 70.
  const int span = ((stored - base) * 8) / 7;
  const int top = span + base;
  const int m = std::max(top - 24, (top + stored) / 2);
  const bool recognised = std::abs(m - rest) < 3;
  // Unrecognised, the trigger goes where a capture would put it: a quarter of the way up from end.
  const int trigger = recognised ? Low(span / 4 + base) : Low(end + (rest - end) / 4);
  return Conversion{{rest, trigger, end}, recognised};
}

}  // namespace hbrecord
