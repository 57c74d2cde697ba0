/*
 * Picks the opener for a device path and supplies the defaults for devices that can neither batch
 * nor pause. OpenHidDevice sends sockets to OpenUnitSocket and everything else to OpenHidraw. The
 * default ReadBatch is built on the device's own Read.
 */
#include "platform/hid/hid_device.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/hid/hid_device_internal.h"
#include "platform/hid/utf8.h"

namespace platform {

BatchRead HidDevice::ReadBatch(std::span<std::uint8_t* const> bufs, std::size_t len, const Event& stop,
                               std::span<std::size_t> received) {
  if (bufs.empty() || received.size() < bufs.size()) return {0, IoStatus::Failed};
  const IoStatus status = Read(bufs[0], len, stop, &received[0]);
  return status == IoStatus::Completed ? BatchRead{1, status} : BatchRead{0, status};
}

void HidDevice::Pause(int /*ms*/, const Event& /*stop*/) {}

namespace hid_internal {

std::wstring Why(const std::string& path, const std::wstring& what) { return FromUtf8(path) + L": " + what; }
std::wstring ErrnoText(int err) { return FromUtf8(std::strerror(err)); }

}  // namespace hid_internal

HidOpenResult OpenHidDevice(const std::wstring& path) {
  using namespace hid_internal;
  const std::string narrow = ToUtf8(path);
  constexpr std::string_view kUnitSuffix = ".sock";
  // A bare ".sock" is too short to count as a unit. A longer name that exists but is no socket
  // falls through to OpenHidraw, which refuses it unless it is a character device.
  if (narrow.size() > kUnitSuffix.size() && narrow.ends_with(kUnitSuffix)) {
    struct stat st {};
    if (::stat(narrow.c_str(), &st) != 0) return {nullptr, Why(narrow, ErrnoText(errno) + L" (the unit has gone)")};
    if (S_ISSOCK(st.st_mode)) return OpenUnitSocket(narrow);
  }
  return OpenHidraw(narrow);
}

}  // namespace platform
