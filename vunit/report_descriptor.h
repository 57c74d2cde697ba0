#pragma once
// The unit's HID report descriptor: one vendor-defined application collection with input report 1
// (live report), input report 2 (memory reply) and output report 1 (commands), each a run of
// 8-bit data bytes.
#include <cstdint>
#include <vector>

namespace vunit {

// inputDataBytes / outputDataBytes: data bytes after the report id, kMinDataBytes..kMaxDataBytes
// (firmware_model.h). A host that counts report lengths as the longest report's data plus one
// byte for the report id gets 1 + inputDataBytes and 1 + outputDataBytes.
std::vector<std::uint8_t> BuildReportDescriptor(int inputDataBytes, int outputDataBytes);

}  // namespace vunit
