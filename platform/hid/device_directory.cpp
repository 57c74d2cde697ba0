#include "platform/hid/device_directory.h"

#include <dirent.h>
#include <hidapi/hidapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/hid/hidapi_lib.h"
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

std::optional<std::uint16_t> ParseHex4(std::wstring_view s) {
  if (s.size() != 4) return std::nullopt;
  unsigned v = 0;
  for (wchar_t c : s) {
    unsigned d;
    if (c >= L'0' && c <= L'9') d = static_cast<unsigned>(c - L'0');
    else if (c >= L'a' && c <= L'f') d = static_cast<unsigned>(c - L'a' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  return static_cast<std::uint16_t>(v);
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
  const auto vid = ParseHex4(key.substr(1, 4));
  const auto pid = ParseHex4(key.substr(6, 4));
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
    if (options_.useHidapi) ListHidraw(entries);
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
    hid_device_info* list = nullptr;
    {
      const std::lock_guard lock(hid_internal::HidapiMutex());
      if (!hid_internal::HidapiReady()) {
        TraceChange(lastHidapiProblem_, L"hidapi could not be initialised; no HID devices listed");
        return;
      }
      list = hid_enumerate(0, 0);
    }
    // hidapi may list a device once per top-level usage, each time with the same path.
    std::set<std::string> seen;
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
      if (d->path == nullptr || !seen.insert(d->path).second) continue;
      entries.push_back({Kind::Hidraw, d->vendor_id, d->product_id, FromUtf8(d->path)});
    }
    hid_free_enumeration(list);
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
  std::wstring lastHidapiProblem_;
};

}  // namespace

std::unique_ptr<DeviceDirectory> CreateDeviceDirectory(
    const DirectoryOptions& options, std::function<void(const std::wstring&)> trace) {
  return std::make_unique<Directory>(options, std::move(trace));
}

}  // namespace platform
