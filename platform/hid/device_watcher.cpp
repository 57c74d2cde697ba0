#include "platform/hid/device_watcher.h"

#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "platform/hid/event.h"
#include "platform/hid/hid_device_internal.h"
#include "platform/hid/units_dir.h"
#include "platform/hid/utf8.h"

namespace platform {

namespace {

// While the units directory does not exist, how often to look for it again. Watching every
// missing ancestor instead would cost more code than this costs wake-ups, and the tool's own
// enumeration normally makes the directory before the watcher starts.
constexpr int kDirRetryMs = 250;

constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class Watcher final : public DeviceWatcher {
 public:
  Watcher(std::string unitsDir, bool useUdev, std::function<void()> notify,
          const std::function<void(const std::wstring&)>& trace)
      : dir_(std::move(unitsDir)), notify_(std::move(notify)) {
    const auto tell = [&](const std::wstring& line) {
      if (trace) trace(line + L"\n");
    };
    if (useUdev && !OpenUdev())
      tell(L"Device watcher: no udev monitor (" + hid_internal::ErrnoText(errno) +
           L"); hidraw devices plugged in or pulled are noticed only at the next connection check");
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0)
      tell(L"Device watcher: cannot watch " + hid_internal::FromUtf8(dir_) + L" (" + hid_internal::ErrnoText(errno) +
           L"); virtual units coming and going are not noticed");
    // Present from the start: the caller's first check sees what is in it, nothing to report.
    AddDirWatch();
    // Without a stop event the thread could never be ended; the watcher then stays silent.
    if (stop_.Valid()) {
      thread_ = std::thread([this] { Run(); });
    } else {
      tell(L"Device watcher: cannot start; no device changes are noticed");
    }
  }

  ~Watcher() override {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
  }

 private:
  bool OpenUdev() {
    udev_ = udev_new();
    if (udev_ == nullptr) return false;
    // "udev", not "kernel": by the time udev reports a node, its rules have set the permissions.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr) return false;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
      return false;
    }
    return true;
  }

  bool AddDirWatch() {
    if (inotify_ < 0) return false;
    wd_ = ::inotify_add_watch(inotify_, dir_.c_str(), kDirMask);
    return wd_ >= 0;
  }

  void Run() {
    for (;;) {
      // The directory appeared: units may have bound their sockets before the watch existed.
      if (inotify_ >= 0 && wd_ < 0 && AddDirWatch()) notify_();
      pollfd fds[3] = {{stop_.Fd(), POLLIN, 0},
                       {monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0},
                       {inotify_, POLLIN, 0}};
      const int timeout = (inotify_ >= 0 && wd_ < 0) ? kDirRetryMs : -1;
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) DrainUdev();
      if (fds[2].revents != 0) DrainInotify();
    }
  }

  void DrainUdev() {
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
      udev_device_unref(dev);
      notify_();
    }
  }

  void DrainInotify() {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: all read
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        Handle(*ev);
      }
    }
  }

  void Handle(const inotify_event& ev) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      notify_();  // changes were lost; let the check look for itself
      return;
    }
    if (ev.wd != wd_) return;
    if ((ev.mask & IN_MOVE_SELF) != 0) {
      // The watch follows the directory to its new name, where units no longer look.
      ::inotify_rm_watch(inotify_, wd_);
    }
    if ((ev.mask & IN_IGNORED) != 0) {
      wd_ = -1;  // gone with its directory; look for a new one
      notify_();
      return;
    }
    if ((ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) == 0 || ev.len == 0) return;
    // Only names that enumeration would take: other files coming and going change nothing.
    if (ParseUnitSocketName(ev.name)) notify_();
  }

  const std::string dir_;
  const std::function<void()> notify_;
  Event stop_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int inotify_ = -1;
  int wd_ = -1;  // the thread's once it runs
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> StartDeviceWatcher(const std::string& unitsDir, bool useUdev,
                                                  std::function<void()> notify,
                                                  std::function<void(const std::wstring&)> trace) {
  return std::make_unique<Watcher>(unitsDir, useUdev, std::move(notify), trace);
}

}  // namespace platform
