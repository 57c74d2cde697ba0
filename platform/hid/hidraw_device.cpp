// Opening a hidraw node: its report descriptor through the kernel's hidraw interface, and the
// node's descriptor for the transfers.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hid/hid_device_internal.h"
#include "platform/hid/unit_lock.h"
#include "platform/hid/utf8.h"

namespace platform::hid_internal {

HidOpenResult OpenHidraw(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {nullptr, Why(path, ErrnoText(errno) + L" (the device has gone)")};
  if (!S_ISCHR(st.st_mode)) return {nullptr, Why(path, L"not a hidraw device node")};
  // Non-blocking, because the batch read loops until EAGAIN; a blocking read after the last report
  // would ignore stop and close.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    if (err == EACCES)
      return {nullptr, L"permission denied opening " + FromUtf8(path) + L" (a udev rule may be needed)", err};
    return {nullptr, Why(path, L"cannot open: " + ErrnoText(err)), err};
  }
  // Callers format errno into the argument, so the text is made before close() can overwrite it.
  auto fail = [&](const std::wstring& what) {
    ::close(fd);
    return HidOpenResult{nullptr, Why(path, what)};
  };
  // One tool per unit: the lock lasts as long as this descriptor.
  if (const int err = LockUnitDescriptor(fd); err != 0) {
    HidOpenResult failed =
        fail(err == EWOULDBLOCK ? FromUtf8(InUseText(UnitLockHolder(path))) : L"cannot lock: " + ErrnoText(err));
    // fail() leaves errorNumber at 0; set here, it lets the caller tell a unit in use
    // (EWOULDBLOCK) from other failures.
    failed.errorNumber = err;
    return failed;
  }

  hidraw_devinfo info{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &info) < 0) return fail(L"not a hidraw device node");
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0)
    return fail(L"cannot read the report descriptor's size: " + ErrnoText(errno));
  // The sign is tested before the cast, which would turn -1 into a huge size.
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxDescriptorSize || size > HID_MAX_DESCRIPTOR_SIZE)
    return fail(L"no usable report descriptor (" + std::to_wstring(size) + L" bytes)");
  hidraw_report_descriptor descriptor{};
  // The kernel reads this field to learn how many bytes to copy, so it must be set before the
  // ioctl.
  descriptor.size = static_cast<__u32>(size);
  if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0)
    return fail(L"cannot read the report descriptor: " + ErrnoText(errno));
  const auto lengths = ParseReportLengths(descriptor.value, descriptor.size);
  if (!lengths) return fail(L"malformed report descriptor");
  // The device now owns fd and closes it in its destructor, which also ends the lock; fail() must
  // not run after this.
  return {MakePolledDevice(fd, *lengths, NodeKind::Hidraw), {}};
}

}  // namespace platform::hid_internal
