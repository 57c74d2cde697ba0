#pragma once
// The lever sensor's intensity (its gain) as the two boards express it.
//
// The standard board sets its sensor through an intensity code written into sensor register 0x2D;
// only the 45 codes of the table below are valid, and each has a fixed gain. The 0xB699 board takes
// a raw intensity 0..254 directly, with the gain proportional to it.
#include <array>
#include <cstdint>
#include <optional>

namespace vunit {

struct IntensityRow {
  std::uint8_t code;   // the value of sensor register 0x2D
  double gainPercent;  // the sensor's gain at that code, 100.0 = nominal
};

// Rows from the lowest gain (index 0) to the highest (index 44).
inline constexpr std::size_t kIntensityRows = 45;
const std::array<IntensityRow, kIntensityRows>& IntensityTable();

// Standard board: the gain of a table code; nullopt for a value that is not in the table (an
// erased 0xFF byte, for instance).
std::optional<double> StandardGainPercent(std::uint8_t code);

// 0xB699 board: raw 0..254, gain = raw / 254 x the table's highest gain; nullopt above 254.
inline constexpr std::uint8_t kMaxRawIntensity = 254;
std::optional<double> RawGainPercent(std::uint8_t raw);

}  // namespace vunit
