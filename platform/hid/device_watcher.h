#pragma once
// Device-change notifications: hidraw nodes coming and going (udev's monitor) and virtual units
// coming and going (changes of the units directory). Runs its own thread and calls notify from
// it; the caller posts the notification to the user-interface thread.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DeviceWatcher {
 public:
  virtual ~DeviceWatcher() = default;  // stops the thread
};

// What the watcher cannot watch (no udev monitor, no inotify) goes to trace, once, when it starts.
std::unique_ptr<DeviceWatcher> StartDeviceWatcher(const std::string& unitsDir, bool useUdev,
                                                  std::function<void()> notify,
                                                  std::function<void(const std::wstring&)> trace = nullptr);

}  // namespace platform
