#pragma once
// Finding attached game controllers: the walk over attached HID devices that stands in for a
// game-input enumeration, and the device objects it creates, which only identify a device.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct DeviceInstance {
  std::wstring key;  // identifies the device within one enumeration
};

// A device object: identification only, never read from.
class InputDevice {
 public:
  InputDevice() { ++liveCount_; }
  virtual ~InputDevice() { --liveCount_; }
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  // USB vendor id in the low 16 bits, product id in the high 16 bits.
  virtual bool GetVidPid(std::uint32_t& word) const = 0;
  virtual bool GetPath(std::wstring& path) const = 0;

  static int LiveCount() { return liveCount_.load(); }

 private:
  static inline std::atomic<int> liveCount_{0};
};

inline constexpr bool DIENUM_CONTINUE = true;
inline constexpr bool DIENUM_STOP = false;

class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;
  // Calls callback once per attached device, in discovery order, until it returns DIENUM_STOP.
  virtual void EnumDevices(const std::function<bool(const DeviceInstance&)>& callback) = 0;
  // The device object for an instance of the current or a past enumeration; null when the device
  // cannot be opened (gone meanwhile).
  virtual std::unique_ptr<InputDevice> CreateDevice(const DeviceInstance& instance) = 0;
};

struct DirectoryOptions {
  bool useHidraw = true;  // attached hidraw devices, listed first
  std::string unitsDir;   // virtual units, listed after in name order; empty: the default dir
  bool useUnitsDir = true;
};

struct UsbIds {
  std::uint16_t vendorId;
  std::uint16_t productId;
  bool operator==(const UsbIds&) const = default;
};
// The ids in the kernel's HID_ID text, "bbbb:vvvvvvvv:pppppppp" (bus, vendor, product in hex);
// nullopt when it is not of that form or an id does not fit 16 bits.
std::optional<UsbIds> ParseHidId(std::string_view hidId);

// One attached hidraw node, as udev knows it.
struct HidrawNode {
  std::string devNode;               // "/dev/hidraw3"
  std::optional<UsbIds> ids;         // from the HID device's HID_ID; nullopt when it has none
  std::string name;                  // the HID device's name (HID_NAME); may be empty
  int interfaceNumber = -1;          // the USB interface it belongs to; -1 when not on USB
  std::string reportDescriptorFile;  // the HID device's report descriptor in sysfs
};
struct HidrawListing {
  bool listed = false;            // false: udev could not list the hidraw devices (no /sys, say)
  std::vector<HidrawNode> nodes;  // in udev's order, which is the order discovery tries them in
};
// Every attached hidraw node, through libudev: what discovery walks and what --check reports.
HidrawListing ListHidrawNodes();

// The attached hidraw devices, then the virtual units. Traces (why a units directory is ignored, say) go to
// trace.
std::unique_ptr<DeviceDirectory> CreateDeviceDirectory(const DirectoryOptions& options,
                                                       std::function<void(const std::wstring&)> trace);

}  // namespace platform
