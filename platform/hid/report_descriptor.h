#pragma once
// Report lengths from a raw HID report descriptor, as the transport counts them: the longest
// input, output and feature report's data in bytes, plus one byte for the report id, which is
// counted whether or not the descriptor declares report ids (byte 0 is then 0). A kind of report
// that the descriptor never declares has length 0.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

struct ReportLengths {
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  std::uint16_t feature = 0;
  // The descriptor declares report ids. Without them hidraw delivers input reports without the
  // id byte, which the reader then has to put in front itself.
  bool reportIds = false;
};

// Never reads outside [data, data + size); nullopt when the descriptor is malformed.
std::optional<ReportLengths> ParseReportLengths(const std::uint8_t* data, std::size_t size);

}  // namespace platform
