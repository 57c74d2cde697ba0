#pragma once
// What the two kinds of device share: opening by path and the transfers on a polled descriptor.
#include <memory>
#include <string>

#include "platform/hid/hid_device.h"
#include "platform/hid/report_descriptor.h"

namespace platform::hid_internal {

// Descriptors are at most this long (the kernel's limit for hidraw, the same for units).
inline constexpr std::size_t kMaxDescriptorSize = 4096;

// "<path>: <what>", the form of every reason an open gives.
std::wstring Why(const std::string& path, const std::wstring& what);
std::wstring ErrnoText(int err);

HidOpenResult OpenUnitSocket(const std::string& path);
HidOpenResult OpenHidraw(const std::string& path);

enum class NodeKind { Socket, Hidraw };
// Takes over fd, a non-blocking descriptor on which every message is one report: a unit's
// SOCK_SEQPACKET socket or a hidraw node (whose input reports lack the id byte when the
// descriptor declares no report ids).
std::unique_ptr<HidDevice> MakePolledDevice(int fd, const ReportLengths& lengths, NodeKind kind);

}  // namespace platform::hid_internal
