#pragma once
// The 8-byte handbrake record at 0x8076: format byte, 0, rest, trigger, end, 0, 0, 0. The current
// layout (format 0x01) stores the trigger relative to the range, 0 at the end position and 255 at
// rest; an older layout (format 0x00) stored it otherwise and is rewritten when read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hbrecord {

inline constexpr std::uint8_t kCurrentFormat = 0x01;
inline constexpr std::uint8_t kOlderFormat = 0x00;
using Record = std::array<std::uint8_t, 8>;
// Where a record keeps its format and its three positions.
enum : std::size_t { kFormatByte = 0, kRestByte = 2, kTriggerByte = 3, kEndByte = 4 };

struct Positions {
  int rest;
  int trigger;  // absolute, 0..255
  int end;
  friend bool operator==(const Positions&, const Positions&) = default;
};

enum class RelativeOverflow { Wrap, Clamp };

// The record for these positions. An empty or inverted range (rest not above end) is stored as
// a minimal valid one with the trigger half-way. A relative trigger outside 0..255 keeps its low
// byte, or is clamped.
Record Build(Positions p, RelativeOverflow overflow = RelativeOverflow::Wrap);

// What a record read back says: the three bytes as stored, the trigger made absolute for the
// current layout.
Positions Read(std::span<const std::uint8_t, 8> record);

// For a record of the older layout, the positions to rewrite it with in the current layout, and
// whether the older trigger was recognised. Nothing for any other record.
struct Conversion {
  Positions positions;
  bool recognised;
};
std::optional<Conversion> ConvertOlder(std::span<const std::uint8_t, 8> record);

}  // namespace hbrecord
