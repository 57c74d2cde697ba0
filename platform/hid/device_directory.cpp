#include "platform/hid/device_directory.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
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
constexpr std::wstring_view kHidrawTag = L"hid";
constexpr std::wstring_view kUnitTag = L"unit";

struct Entry {
  Kind kind;
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::wstring path;
};

std::wstring MakeKey(const Entry& e) {
  wchar_t ids[16];
  std::swprintf(ids, std::size(ids), L":%04x:%04x:", e.vendorId, e.productId);
  return std::wstring(e.kind == Kind::Hidraw ? kHidrawTag : kUnitTag) + ids + e.path;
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
  const auto vid = ParseHexId(ToUtf8(std::wstring(key.substr(1, 4))));
  const auto pid = ParseHexId(ToUtf8(std::wstring(key.substr(6, 4))));
  if (!vid || !pid) return std::nullopt;
  e.vendorId = *vid;
  e.productId = *pid;
  e.path = key.substr(11);
  return e;
}

bool IsKind(const std::string& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

class Device final : public InputDevice {
 public:
  explicit Device(Entry entry) : entry_(std::move(entry)) {}
  bool GetVidPid(std::uint32_t& word) const override {
    word = static_cast<std::uint32_t>(entry_.vendorId) |
           (static_cast<std::uint32_t>(entry_.productId) << 16);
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

  void EnumDevices(const std::function<bool(const DeviceInstance&)>& callback) override {
    std::vector<Entry> entries;
    if (options_.useHidraw) ListHidraw(entries);
    if (options_.useUnitsDir) ListUnits(entries);
    for (const Entry& e : entries)
      if (callback(DeviceInstance{MakeKey(e)}) == DIENUM_STOP) return;
  }

  std::unique_ptr<InputDevice> CreateDevice(const DeviceInstance& instance) override {
    auto entry = ParseKey(instance.key);
    if (!entry) return nullptr;
    const std::string path = ToUtf8(entry->path);
    if (!IsKind(path, entry->kind == Kind::Unit ? S_IFSOCK : S_IFCHR)) return nullptr;
    return std::make_unique<Device>(std::move(*entry));
  }

 private:
  void ListHidraw(std::vector<Entry>& entries) {
    udev* context = udev_new();
    udev_enumerate* walk = context != nullptr ? udev_enumerate_new(context) : nullptr;
    if (walk == nullptr || udev_enumerate_add_match_subsystem(walk, "hidraw") < 0 ||
        udev_enumerate_scan_devices(walk) < 0) {
      TraceChange(lastHidrawProblem_, L"udev cannot list the hidraw devices; none listed");
    } else {
      lastHidrawProblem_.clear();
      udev_list_entry* item = nullptr;
      udev_list_entry_foreach(item, udev_enumerate_get_list_entry(walk)) {
        if (auto entry = HidrawEntry(context, udev_list_entry_get_name(item))) entries.push_back(std::move(*entry));
      }
    }
    if (walk != nullptr) udev_enumerate_unref(walk);
    if (context != nullptr) udev_unref(context);
  }

  // The node and the USB ids of its HID device ("HID_ID=bbbb:vvvvvvvv:pppppppp").
  static std::optional<Entry> HidrawEntry(udev* context, const char* sysPath) {
    udev_device* node = udev_device_new_from_syspath(context, sysPath);
    if (node == nullptr) return std::nullopt;
    std::optional<Entry> entry;
    const char* devNode = udev_device_get_devnode(node);
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
    const char* hidId = hid != nullptr ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    if (devNode != nullptr && hidId != nullptr) {
      const std::string_view id = hidId;
      const std::size_t first = id.find(':');
      const std::size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
      if (second != std::string_view::npos) {
        const auto vendorId = ParseHexId(id.substr(first + 1, second - first - 1));
        const auto productId = ParseHexId(id.substr(second + 1));
        if (vendorId && productId) entry = Entry{Kind::Hidraw, *vendorId, *productId, FromUtf8(devNode)};
      }
    }
    udev_device_unref(node);  // also releases the parent, which it owns
    return entry;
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
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        auto parsed = ParseUnitSocketName(name);
        if (!parsed || !IsKind(dir + "/" + name, S_IFSOCK)) continue;
        units.emplace_back(name, std::move(*parsed));
      }
      ::closedir(d);
    }
    std::sort(units.begin(), units.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, unit] : units)
      entries.push_back({Kind::Unit, unit.vendorId, unit.productId, FromUtf8(dir + "/" + name)});
  }

  // A problem that lasts would otherwise repeat the same line at every connection check.
  void TraceChange(std::wstring& last, const std::wstring& problem) {
    if (problem == last) return;
    last = problem;
    if (trace_) trace_(problem + L"\n");
  }

  DirectoryOptions options_;
  std::function<void(const std::wstring&)> trace_;
  std::wstring lastUnitsDirProblem_;
  std::wstring lastHidrawProblem_;
};

}  // namespace

std::unique_ptr<DeviceDirectory> CreateDeviceDirectory(
    const DirectoryOptions& options, std::function<void(const std::wstring&)> trace) {
  return std::make_unique<Directory>(options, std::move(trace));
}

}  // namespace platform
