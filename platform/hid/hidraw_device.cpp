// A hidraw node through hidapi. hidapi offers no descriptor to wait on, so a read waits in short
// slices and looks at the stop event and the closed flag between them.
#include <hidapi/hidapi.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hid/hid_device_internal.h"
#include "platform/hid/hidapi_lib.h"
#include "platform/hid/utf8.h"

namespace platform::hid_internal {

namespace {

// How long one read waits before the stop event and the closed flag are looked at again.
constexpr int kReadSliceMs = 5;

bool NodeGone(const std::string& path, dev_t rdev) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != rdev;
}

class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(hid_device* dev, std::string path, dev_t rdev, const ReportLengths& lengths)
      : dev_(dev), path_(std::move(path)), rdev_(rdev), reportIds_(lengths.reportIds),
        scratch_(static_cast<std::size_t>(lengths.input) + 1) {
    caps_.InputReportByteLength = lengths.input;
    caps_.OutputReportByteLength = lengths.output;
  }
  ~HidrawDevice() override { hid_close(dev_); }

  IoStatus Read(std::uint8_t* buf, std::size_t len, const Event& stop) override {
    // Without report ids hidraw leaves out the id byte; the transport expects one (0) in front.
    const std::size_t offset = reportIds_ ? 0 : 1;
    scratch_[0] = 0;
    for (;;) {
      if (closed_.load()) return IoStatus::DeviceGone;
      if (stop.IsSet()) return IoStatus::Stopped;
      // The read takes the lock again right after each slice; a waiting write goes first.
      while (writesWaiting_.load() > 0) std::this_thread::yield();
      int n;
      {
        const std::lock_guard lock(ioMutex_);
        n = hid_read_timeout(dev_, scratch_.data() + offset, scratch_.size() - offset, kReadSliceMs);
      }
      if (n > 0) {
        std::copy_n(scratch_.data(), std::min(len, static_cast<std::size_t>(n) + offset), buf);
        return IoStatus::Completed;
      }
      if (n < 0) return Gone() ? IoStatus::DeviceGone : IoStatus::Failed;
    }
  }

  // hid_write blocks in the kernel until the report is out, so stop is seen only before it starts.
  IoStatus Write(const std::uint8_t* buf, std::size_t len, const Event& stop) override {
    if (closed_.load()) return IoStatus::DeviceGone;
    if (stop.IsSet()) return IoStatus::Stopped;
    int n;
    {
      ++writesWaiting_;
      const std::lock_guard lock(ioMutex_);
      --writesWaiting_;
      n = hid_write(dev_, buf, len);
    }
    if (n < 0) return Gone() ? IoStatus::DeviceGone : IoStatus::Failed;
    return IoStatus::Completed;
  }

  void Close() override { closed_.store(true); }

 private:
  bool Gone() const { return closed_.load() || NodeGone(path_, rdev_); }

  hid_device* const dev_;
  const std::string path_;
  const dev_t rdev_;
  const bool reportIds_;
  std::vector<std::uint8_t> scratch_;  // the reading thread's only
  // hidapi keeps a device's last error in a string that every call frees and replaces, so the read
  // and the write thread must not be inside hidapi for one device at the same time.
  std::mutex ioMutex_;
  std::atomic<int> writesWaiting_{0};
  std::atomic<bool> closed_{false};
};

std::wstring Why(const std::string& path, const std::wstring& what) {
  return FromUtf8(path) + L": " + what;
}

}  // namespace

HidOpenResult OpenHidraw(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {nullptr, Why(path, FromUtf8(std::strerror(errno)) + L" (the device has gone)")};
  if (!S_ISCHR(st.st_mode)) return {nullptr, Why(path, L"not a hidraw device node")};
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    if (errno == EACCES)
      return {nullptr, L"permission denied opening " + FromUtf8(path) + L" (a udev rule may be needed)"};
    return {nullptr, Why(path, FromUtf8(std::strerror(errno)))};
  }

  // hidapi 0.13 cannot hand out the descriptor; sysfs has it under the node's device number.
  const std::string sysfs = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/device/report_descriptor";
  std::ifstream in(sysfs, std::ios::binary);
  std::vector<std::uint8_t> descriptor;
  if (in) {
    descriptor.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in && !in.eof()) return {nullptr, Why(path, L"cannot read " + FromUtf8(sysfs))};
  if (descriptor.empty() || descriptor.size() > kMaxDescriptorSize)
    return {nullptr, Why(path, L"no usable report descriptor in " + FromUtf8(sysfs))};
  const auto lengths = ParseReportLengths(descriptor.data(), descriptor.size());
  if (!lengths) return {nullptr, Why(path, L"malformed report descriptor")};
  if (std::wstring why = CheckReportLengths(*lengths, path); !why.empty()) return {nullptr, why};

  hid_device* dev = nullptr;
  std::wstring hidapiError;
  {
    const std::lock_guard lock(HidapiMutex());
    if (!HidapiReady()) return {nullptr, L"hidapi could not be initialised"};
    dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
      const wchar_t* text = hid_error(nullptr);
      hidapiError = text != nullptr ? text : L"unknown error";
    }
  }
  if (dev == nullptr) return {nullptr, Why(path, L"cannot open: " + hidapiError)};
  return {std::make_unique<HidrawDevice>(dev, path, st.st_rdev, *lengths), {}};
}

}  // namespace platform::hid_internal
