/*
 * Converts a board's intensity value to a gain in percent, by table search for the standard board
 * and by proportion for the other.
 */
#include "vunit/intensity.h"

namespace vunit {

// The last row must stay the highest gain, because RawGainPercent scales to it.
const std::array<IntensityRow, kIntensityRows>& IntensityTable() {
  static const std::array<IntensityRow, kIntensityRows> kTable{{
      {31, 31.3},  {30, 32.2},  {29, 33.4},  {28, 34.6}, {27, 35.7},  {26, 37.1},  {25, 38.5},  {24, 40.0},
      {23, 41.6},  {22, 43.6},  {21, 45.5},  {20, 47.7}, {19, 50.0},  {18, 52.5},  {17, 55.5},  {16, 58.8},
      {15, 62.5},  {14, 66.6},  {13, 71.5},  {12, 77.0}, {11, 83.4},  {10, 90.8},  {9, 100.0},  {8, 111.1},
      {47, 117.6}, {7, 125.0},  {45, 133.4}, {6, 142.8}, {43, 153.9}, {5, 166.6},  {41, 181.8}, {4, 200.0},
      {79, 210.5}, {39, 222.3}, {77, 235.4}, {3, 250.0}, {75, 266.6}, {37, 285.7}, {73, 307.6}, {2, 333.4},
      {71, 363.7}, {35, 400.0}, {69, 444.5}, {1, 500.0}, {67, 571.5},
  }};
  return kTable;
}

// Codes do not follow the gain order, hence the search.
std::optional<double> StandardGainPercent(std::uint8_t code) {
  for (const IntensityRow& row : IntensityTable())
    if (row.code == code) return row.gainPercent;
  return std::nullopt;
}

std::optional<double> RawGainPercent(std::uint8_t raw) {
  if (raw > kMaxRawIntensity) return std::nullopt;
  // Raw 44 gives 44 * 571.5 / 254 = 99.0 %.
  return raw * IntensityTable().back().gainPercent / kMaxRawIntensity;
}

}  // namespace vunit
