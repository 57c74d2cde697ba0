/*
 * Finds input devices in two places, hidraw nodes known to udev and sockets in a units directory,
 * and names each by a text key. EnumDevices gathers both lists anew on each call and passes the
 * keys to the callback. CreateDevice turns a key back into an entry, checks what is at its path
 * now and makes a device that answers from that entry alone. The key is thus the sole link between
 * the two calls. A source that cannot be listed adds no devices, and its problem is traced.
 */
#include "platform/hid/device_directory.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/hid/units_dir.h"
#include "platform/hid/utf8.h"

namespace platform {

namespace {

using hid_internal::FromUtf8;
using hid_internal::ToUtf8;

// Instance keys: "<kind>:<vvvv>:<pppp>:<path>", the ids in lower-case hex. They carry everything a
// device object answers, so a key from an earlier enumeration still makes one.
enum class Kind { Hidraw, Unit };
// Neither tag begins with the other, so ParseKey can test for them in either order.
constexpr std::wstring_view kHidrawTag = L"hid";
constexpr std::wstring_view kUnitTag = L"unit";

struct Entry {
  Kind kind;
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::wstring path;
};

// A hidraw node with ids 0x1234 and 0xabcd becomes "hid:1234:abcd:/dev/hidraw0". ParseKey relies
// on this exact layout, so the two must change together.
std::wstring MakeKey(const Entry& e) {
  return std::wstring(e.kind == Kind::Hidraw ? kHidrawTag : kUnitTag) + L":" + FromUtf8(HexId(e.vendorId)) + L":" +
         FromUtf8(HexId(e.productId)) + L":" + e.path;
}

// udev answers null for a property or attribute that is absent, and a std::string must not be
// built from null.
std::string Text(const char* value) { return value != nullptr ? value : ""; }

// The node, its HID device's ids and name, and the USB interface above it.
std::optional<HidrawNode> NodeAt(udev* context, const char* sysPath) {
  udev_device* node = udev_device_new_from_syspath(context, sysPath);
  if (node == nullptr) return std::nullopt;
  HidrawNode found;
  found.devNode = Text(udev_device_get_devnode(node));
  // The strings udev returns belong to its device objects, so they are copied or parsed before the
  // unref below. A node without a usable HID_ID keeps empty ids, and ListHidraw then passes over
  // it.
  if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr)) {
    if (const char* hidId = udev_device_get_property_value(hid, "HID_ID")) found.ids = ParseHidId(hidId);
    found.name = Text(udev_device_get_property_value(hid, "HID_NAME"));
    found.reportDescriptorFile = Text(udev_device_get_syspath(hid)) + "/report_descriptor";
  }
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_interface")) {
    const auto number = ParseHexId(Text(udev_device_get_sysattr_value(usb, "bInterfaceNumber")));
    if (number) found.interfaceNumber = *number;
  }
  udev_device_unref(node);  // also releases the parents, which it owns
  if (found.devNode.empty()) return std::nullopt;
  return found;
}

std::optional<Entry> ParseKey(std::wstring_view key) {
  Entry e{};
  if (key.starts_with(kHidrawTag)) {
    e.kind = Kind::Hidraw;
    key.remove_prefix(kHidrawTag.size());
  } else if (key.starts_with(kUnitTag)) {
    e.kind = Kind::Unit;
    key.remove_prefix(kUnitTag.size());
  } else {
    return std::nullopt;
  }
  // ":vvvv:pppp:" then a path that is not empty
  if (key.size() < 12 || key[0] != L':' || key[5] != L':' || key[10] != L':') return std::nullopt;
  // With the tag removed, colons stand at 0, 5 and 10, the ids at 1 to 4 and 6 to 9, and the path
  // from 11 on, hence the minimum length of 12. The path is taken whole, so it may contain colons
  // itself.
  const auto vid = ParseHexId(ToUtf8(std::wstring(key.substr(1, 4))));
  const auto pid = ParseHexId(ToUtf8(std::wstring(key.substr(6, 4))));
  if (!vid || !pid) return std::nullopt;
  e.vendorId = *vid;
  e.productId = *pid;
  e.path = key.substr(11);
  return e;
}

// lstat does not follow symbolic links, so a link to a socket or device does not count as one. A
// path that cannot be examined gives false.
bool IsKind(const std::string& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

class Device final : public InputDevice {
 public:
  explicit Device(Entry entry) : entry_(std::move(entry)) {}
  bool GetVidPid(std::uint32_t& word) const override {
    // Vendor in the low half, product in the high half: 0x1234 and 0xabcd give 0xabcd1234. The
    // product is widened first, because a shift in plain int could overflow.
    word = static_cast<std::uint32_t>(entry_.vendorId) | (static_cast<std::uint32_t>(entry_.productId) << 16);
    return true;
  }
  bool GetPath(std::wstring& path) const override {
    path = entry_.path;
    return true;
  }

 private:
  const Entry entry_;
};

class Directory final : public DeviceDirectory {
 public:
  Directory(const DirectoryOptions& options, std::function<void(const std::wstring&)> trace)
      : options_(options), trace_(std::move(trace)) {
    if (options_.unitsDir.empty()) options_.unitsDir = DefaultUnitsDir();
  }

  // The lists are complete before the first callback, so the callback runs with no udev handle or
  // directory stream open here. Hidraw nodes come before units.
  void EnumDevices(const std::function<bool(const DeviceInstance&)>& callback) override {
    std::vector<Entry> entries;
    if (options_.useHidraw) ListHidraw(entries);
    if (options_.useUnitsDir) ListUnits(entries);
    for (const Entry& e : entries)
      if (callback(DeviceInstance{MakeKey(e)}) == DIENUM_STOP) return;
  }

  // Null means a malformed key, or a path that no longer holds the right type of file, such as the
  // node of a device unplugged since the enumeration.
  std::unique_ptr<InputDevice> CreateDevice(const DeviceInstance& instance) override {
    auto entry = ParseKey(instance.key);
    if (!entry) return nullptr;
    const std::string path = ToUtf8(entry->path);
    if (!IsKind(path, entry->kind == Kind::Unit ? S_IFSOCK : S_IFCHR)) return nullptr;
    return std::make_unique<Device>(std::move(*entry));
  }

 private:
  void ListHidraw(std::vector<Entry>& entries) {
    const HidrawListing listing = ListHidrawNodes();
    if (!listing.listed) {
      TraceChange(lastHidrawProblem_, L"udev cannot list the hidraw devices; none listed");
      return;
    }
    lastHidrawProblem_.clear();
    for (const HidrawNode& node : listing.nodes) {
      if (node.ids)
        entries.push_back(Entry{Kind::Hidraw, node.ids->vendorId, node.ids->productId, FromUtf8(node.devNode)});
    }
  }

  void ListUnits(std::vector<Entry>& entries) {
    const std::string& dir = options_.unitsDir;
    // Units and the tool may start in either order; whichever comes first makes the directory.
    if (std::string why = PrepareUnitsDir(dir); !why.empty()) {
      TraceChange(lastUnitsDirProblem_, L"Units directory ignored: " + FromUtf8(why));
      return;
    }
    lastUnitsDirProblem_.clear();  // so that a problem coming back is told again

    std::vector<std::pair<std::string, UnitSocketName>> units;
    // A directory that cannot be opened at this point gives no units and no trace.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        auto parsed = ParseUnitSocketName(name);
        // A well-formed name is not enough: a regular file with such a name is passed over.
        if (!parsed || !IsKind(dir + "/" + name, S_IFSOCK)) continue;
        units.emplace_back(name, std::move(*parsed));
      }
      ::closedir(d);
    }
    // readdir promises no order; sorting by name gives the same units the same order in each
    // enumeration.
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, unit] : units)
      entries.push_back({Kind::Unit, unit.vendorId, unit.productId, FromUtf8(dir + "/" + name)});
  }

  // A problem that lasts would otherwise repeat the same line at every connection check.
  void TraceChange(std::wstring& last, const std::wstring& problem) {
    // last is empty while the source works, so a first problem is told, an unchanged one is not,
    // and a different reason is told again.
    if (problem == last) return;
    last = problem;
    if (trace_) trace_(problem + L"\n");
  }

  DirectoryOptions options_;
  std::function<void(const std::wstring&)> trace_;
  // One memory for each source, so that one recovering does not make the other's lasting problem
  // be traced again.
  std::wstring lastUnitsDirProblem_;
  std::wstring lastHidrawProblem_;
};

}  // namespace

// Expects 4, 8 and 8 digits parted by colons, 22 characters in all, as in
// "0003:00001234:0000ABCD": the vendor starts at 5 and the product at 14. The first field must be
// hexadecimal too, but its value is dropped.
std::optional<UsbIds> ParseHidId(std::string_view hidId) {
  constexpr std::size_t kBusDigits = 4, kIdDigits = 8;
  if (hidId.size() != kBusDigits + 1 + kIdDigits + 1 + kIdDigits || hidId[kBusDigits] != ':' ||
      hidId[kBusDigits + 1 + kIdDigits] != ':' || !ParseHexId(hidId.substr(0, kBusDigits)))
    return std::nullopt;
  const auto vendorId = ParseHexId(hidId.substr(kBusDigits + 1, kIdDigits));
  const auto productId = ParseHexId(hidId.substr(kBusDigits + 1 + kIdDigits + 1));
  if (!vendorId || !productId) return std::nullopt;
  return UsbIds{*vendorId, *productId};
}

// listed tells a failed listing from an empty one: it stays false when a udev step up to the scan
// fails, and is true with no nodes when there are no devices.
HidrawListing ListHidrawNodes() {
  HidrawListing listing;
  udev* context = udev_new();
  udev_enumerate* walk = context != nullptr ? udev_enumerate_new(context) : nullptr;
  if (walk != nullptr && udev_enumerate_add_match_subsystem(walk, "hidraw") >= 0 &&
      udev_enumerate_scan_devices(walk) >= 0) {
    listing.listed = true;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(walk)) {
      // A device may vanish between the scan and this lookup; NodeAt then gives nothing and the
      // walk goes on.
      if (auto node = NodeAt(context, udev_list_entry_get_name(item))) listing.nodes.push_back(std::move(*node));
    }
  }
  if (walk != nullptr) udev_enumerate_unref(walk);
  if (context != nullptr) udev_unref(context);
  return listing;
}

// trace may be empty, and problems then go untold. Otherwise it is kept as long as the directory
// and called from within EnumDevices.
std::unique_ptr<DeviceDirectory> CreateDeviceDirectory(const DirectoryOptions& options,
                                                       std::function<void(const std::wstring&)> trace) {
  return std::make_unique<Directory>(options, std::move(trace));
}

}  // namespace platform
