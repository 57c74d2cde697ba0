/*
 * Chooses the directory for the units' sockets, creates or tests it, and converts between socket
 * file names and their ids and label. ChooseUnitsDir works only from its arguments, and
 * DefaultUnitsPlace feeds it this process's environment, uid and ownership test.
 * ParseUnitSocketName accepts just the spelling that UnitSocketFileName produces, so a name that
 * parses is rebuilt unchanged.
 */
#include "platform/hid/units_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

UnitsDirPlace ChooseUnitsDir(const char* xdgRuntimeDir, unsigned uid,
                             const std::function<bool(const std::string&)>& isOwnDirectory) {
  constexpr const char* kUnder = "/hbcal/units";
  // An empty variable counts as unset.
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] != '\0')
    return {std::string(xdgRuntimeDir) + kUnder, "XDG_RUNTIME_DIR is " + std::string(xdgRuntimeDir)};
  const std::string runUser = "/run/user/" + std::to_string(uid);
  if (isOwnDirectory(runUser))
    return {runUser + kUnder, "XDG_RUNTIME_DIR is not set; " + runUser + " is this user's runtime directory"};
  return {"/tmp/hbcal-" + std::to_string(uid) + "/units", "XDG_RUNTIME_DIR is not set and this user has no " + runUser};
}

UnitsDirPlace DefaultUnitsPlace() {
  const unsigned uid = ::getuid();
  return ChooseUnitsDir(std::getenv("XDG_RUNTIME_DIR"), uid, [uid](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
  });
}

std::string DefaultUnitsDir() { return DefaultUnitsPlace().dir; }

std::string CheckUnitsDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a link in the last place, so a symbolic link to a directory is reported
  // as not a directory.
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  if (st.st_uid != ::getuid()) return dir + ": owned by another user";
  // 077 covers every group and other bit: 0700 passes, while 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return dir + ": open to group or others";
  return {};
}

std::string PrepareUnitsDir(const std::string& dir) {
  // Create each missing level with 0700; levels that exist are left as they are, and only the
  // units directory itself has to pass the ownership test.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    // A level ends before each slash and at the end of dir: "/run/x" yields "/run" at 4 and
    // "/run/x" at 6. Starting at 1 keeps the leading slash from yielding an empty level.
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string level = dir.substr(0, pos);
    // EEXIST also comes back for something that is not a directory; for the last level the check
    // below catches that.
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return level + ": " + std::strerror(errno);
  }
  return CheckUnitsDir(dir);
}

std::optional<std::uint16_t> ParseHexId(std::string_view digits) {
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
  // "10000" parses as 65536 and fails the range test; a number too large for unsigned fails
  // through ec, and a "0x" prefix through ptr.
  if (digits.empty() || ec != std::errc() || ptr != end || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {
// Unit names write their ids in exactly four lower-case digits, so that each unit has one name.
std::optional<std::uint16_t> NameId(const std::string& fileName, std::size_t at) {
  // substr throws when at lies past the end, so the caller checks the length first.
  const std::string_view digits = std::string_view(fileName).substr(at, 4);
  if (digits.size() != 4 || std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
    return std::nullopt;
  return ParseHexId(digits);
}
bool LabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

std::optional<UnitSocketName> ParseUnitSocketName(const std::string& fileName) {
  static const std::string kSuffix = ".sock";
  UnitSocketName name{};
  // Ten characters for "VVVV-PPPP-", at least one for the label, five for the suffix: from 16 up,
  // every fixed offset below is in range.
  if (fileName.size() < 10 + 1 + kSuffix.size()) return std::nullopt;
  if (fileName.compare(fileName.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return std::nullopt;
  const auto vendorId = NameId(fileName, 0);
  const auto productId = NameId(fileName, 5);
  if (!vendorId || fileName[4] != '-' || !productId || fileName[9] != '-') return std::nullopt;
  name.vendorId = *vendorId;
  name.productId = *productId;
  // "b695-0001-a.sock" has 16 characters, so the label is 16 - 10 - 5 = 1 long: "a".
  name.label = fileName.substr(10, fileName.size() - 10 - kSuffix.size());
  if (name.label.empty() || name.label.size() > 32) return std::nullopt;
  for (char c : name.label)
    if (!LabelChar(c)) return std::nullopt;
  return name;
}

std::string HexId(std::uint16_t id) {
  char digits[8];
  // Padding keeps the width fixed, 0x1f giving "001f"; 16 bits never need more than four digits.
  std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(id));
  return digits;
}

std::string UnitSocketFileName(const UnitSocketName& name) {
  return HexId(name.vendorId) + "-" + HexId(name.productId) + "-" + name.label + ".sock";
}

}  // namespace platform
