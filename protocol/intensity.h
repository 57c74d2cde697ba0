#pragma once
// The lever sensor's intensity (its gain). The standard board takes an index 0..44 into the
// table below, sent as the table's code; the 0xB699 board takes a raw value 0..254. After every
// change the sensor needs a settle time, counted from a mark that may lie in the future.
#include <array>
#include <cstdint>

namespace intensity {

struct Row {
  std::uint8_t code;  // written into sensor register 0x2D, reported in live report byte 11
  double percent;     // as shown to the operator, one decimal
};
inline constexpr int kRows = 45;
extern const std::array<Row, kRows> kTable;  // index 0 the lowest gain, 44 the highest

inline constexpr int kStartStandard = 44;  // code 67, 571.5 %
inline constexpr int kStartB699 = 254;
inline constexpr std::uint32_t kSettleStandardMs = 600;
inline constexpr std::uint32_t kSettleB699Ms = 75;
inline constexpr int kSensorRegister = 0x2D;

constexpr int StartValue(bool b699) { return b699 ? kStartB699 : kStartStandard; }

// The table row an intensity value selects on the standard board (values wrap round the table).
constexpr int RowIndex(int n) { return ((n % kRows) + kRows) % kRows; }

// The percentage of the first row with this code, or -1.0 when no row has it.
double GainPercentFromCode(int code);

// Milliseconds since the mark, negative while the mark lies ahead.
constexpr std::int32_t SettleElapsed(std::uint32_t now, std::uint32_t mark) {
  return static_cast<std::int32_t>(now - mark);
}
// The poll drops live reports up to and including the settle time...
constexpr bool LiveReportsMuted(std::uint32_t now, std::uint32_t mark, std::uint32_t settleMs) {
  return static_cast<std::int64_t>(SettleElapsed(now, mark)) <= static_cast<std::int64_t>(settleMs);
}
// ... and the capture counts as settling until it has passed.
constexpr bool CaptureSettling(std::uint32_t now, std::uint32_t mark, std::uint32_t settleMs) {
  return static_cast<std::int64_t>(SettleElapsed(now, mark)) < static_cast<std::int64_t>(settleMs);
}

// How far the capture lowers the intensity when the lever reads axis: more the nearer the lever
// sits to an end of the scale, nothing away from the ends.
constexpr int StepDownAmount(int axis, bool b699) {
  const int fromEnd = axis < 128 ? axis : 255 - axis;
  if (fromEnd >= 16) return 0;
  if (fromEnd >= 8) return b699 ? 2 : 1;
  if (fromEnd >= 2) return b699 ? 6 : 2;
  return b699 ? 14 : 4;
}

}  // namespace intensity
