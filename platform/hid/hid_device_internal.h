#pragma once
// What the two kinds of device share: opening by path and the length check.
#include <string>

#include "platform/hid/hid_device.h"
#include "platform/hid/report_descriptor.h"

namespace platform::hid_internal {

// The commands and the decoder use bytes 0 to 11 of every report.
inline constexpr std::uint16_t kMinReportLength = 12;

// Why a device with these lengths cannot be used, or empty when it can.
std::wstring CheckReportLengths(const ReportLengths& lengths, const std::string& path);

// Descriptors are at most this long (the kernel's limit for hidraw, the same for units).
inline constexpr std::size_t kMaxDescriptorSize = 4096;

HidOpenResult OpenUnitSocket(const std::string& path);
HidOpenResult OpenHidraw(const std::string& path);

}  // namespace platform::hid_internal
