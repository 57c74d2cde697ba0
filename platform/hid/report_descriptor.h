#pragma once
// Report lengths from a raw HID report descriptor, as the transport counts them: the longest
// input, output and feature report's data in bytes, plus one byte for the report id, which is
// counted whether or not the descriptor declares report ids (byte 0 is then 0).
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

struct ReportLengths {
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  std::uint16_t feature = 0;
};

// Never reads outside [data, data + size); nullopt when the descriptor is malformed.
std::optional<ReportLengths> ParseReportLengths(const std::uint8_t* data, std::size_t size);

}  // namespace platform
