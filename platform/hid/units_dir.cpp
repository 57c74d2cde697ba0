#include "platform/hid/units_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string DefaultUnitsDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/hbcal/units";
  return "/tmp/hbcal-" + std::to_string(::getuid()) + "/units";
}

std::string CheckUnitsDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  if (st.st_uid != ::getuid()) return dir + ": owned by another user";
  if ((st.st_mode & 077) != 0) return dir + ": open to group or others";
  return {};
}

std::string PrepareUnitsDir(const std::string& dir) {
  // Create each missing level with 0700; levels that exist are left as they are, and only the
  // units directory itself has to pass the ownership test.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string level = dir.substr(0, pos);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return level + ": " + std::strerror(errno);
  }
  return CheckUnitsDir(dir);
}

namespace {
bool ParseHex4(const std::string& s, std::size_t at, std::uint16_t& out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    v = v * 16 + d;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}
bool LabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

std::optional<UnitSocketName> ParseUnitSocketName(const std::string& fileName) {
  static const std::string kSuffix = ".sock";
  UnitSocketName name{};
  if (fileName.size() < 10 + 1 + kSuffix.size()) return std::nullopt;
  if (fileName.compare(fileName.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return std::nullopt;
  if (!ParseHex4(fileName, 0, name.vendorId) || fileName[4] != '-') return std::nullopt;
  if (!ParseHex4(fileName, 5, name.productId) || fileName[9] != '-') return std::nullopt;
  name.label = fileName.substr(10, fileName.size() - 10 - kSuffix.size());
  if (name.label.empty() || name.label.size() > 32) return std::nullopt;
  for (char c : name.label)
    if (!LabelChar(c)) return std::nullopt;
  return name;
}

std::string UnitSocketFileName(const UnitSocketName& name) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x-%04x-", name.vendorId, name.productId);
  return ids + name.label + ".sock";
}

}  // namespace platform
