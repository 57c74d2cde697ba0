#pragma once
// Where the fields of the unit's input reports sit. Byte 0 is the report id: 1 for a live report,
// 2 for a memory reply.
#include <array>
#include <cstddef>
#include <cstdint>

namespace report {
// Bytes of a live report.
enum : std::size_t {
  kLiveButtons = 1,    // bit i set while button i is pressed: "-", "+", "(!)"
  kLiveStatus = 2,     // kStatusSequential set while the mode switch is at sequential
  kLiveAxis = 4,       // the lever position the tool shows
  kLiveGainCode = 11,  // the intensity code the sensor runs at
};
enum : std::uint8_t { kStatusSequential = 0x04 };
// The four lever samples of a live report, the shown position first.
inline constexpr std::array<std::size_t, 4> kLiveAxisSamples{kLiveAxis, 6, 8, 10};

// Bytes of a memory reply: the tag (see memory_reply.h), then the bytes read from the address.
enum : std::size_t { kReplyTagLow = 2, kReplyTagHigh = 3, kReplyData = 4 };
}  // namespace report
