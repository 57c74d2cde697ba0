/*
 * Finds the bench's host name, login name and time zone, and passes on the tool's version and
 * build. The zone search goes from the TZ value to the local time link, then to comparing file
 * contents, and stops at the first source that yields an acceptable zone name. Each helper returns
 * an empty string for no answer, which is what lets BenchTimeZone fall through to the next.
 */
#include "record/bench_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace record {

namespace {
// A zone name: letters, digits and "/_-+", no "..", not absolute.
bool LooksLikeZone(const std::string& z) {
  if (z.empty() || z.front() == '/' || z.find("..") != std::string::npos) return false;
  for (char c : z) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string HostName() {
  // Zero-filled and offered one byte short, so the name is terminated even if gethostname cuts it
  // off without a terminator.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

std::string LoginName() {
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return std::to_string(::getuid());
}

std::string ZoneFromTz(const std::string& tz) {
  std::string z = tz.starts_with(":") ? tz.substr(1) : tz;
  // An absolute path in TZ is read like a link target: the zone is whatever follows its zoneinfo
  // directory.
  if (z.starts_with("/")) return ZoneFromLink(z);
  return LooksLikeZone(z) ? z : std::string();
}

std::string ZoneFromLink(const std::string& target) {
  static const std::string kMarker = "zoneinfo/";
  const auto at = target.rfind(kMarker);
  if (at == std::string::npos) return {};
  std::string z = target.substr(at + kMarker.size());
  // Both trees repeat the same zone names, so ".../zoneinfo/posix/Europe/Prague" gives
  // "Europe/Prague".
  for (const char* prefix : {"posix/", "right/"}) {
    if (z.starts_with(prefix)) z = z.substr(std::char_traits<char>::length(prefix));
  }
  return LooksLikeZone(z) ? z : std::string();
}

namespace {
std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}
}  // namespace

std::string ZoneFromCopy(const std::string& path, const std::string& zoneinfo) {
  namespace fs = std::filesystem;
  const std::string wanted = FileBytes(path);
  // Unreadable and empty files look alike here, and neither can identify a zone.
  if (wanted.empty()) return {};
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(zoneinfo, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path name = it->path().lexically_relative(zoneinfo);
    if (it->is_directory() && (name == "posix" || name == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    // Comparing sizes first means that only files which could match are read in full.
    if (it->is_symlink() || !it->is_regular_file() || it->file_size() != wanted.size()) continue;
    const std::string zone = name.string();
    // Directory order is unspecified, so the smallest matching name is kept; a name that could not
    // replace it is skipped before its file is read.
    if (!LooksLikeZone(zone) || (!found.empty() && zone >= found)) continue;
    if (FileBytes(it->path()) == wanted) found = zone;
  }
  return found;
}

std::string BenchTimeZone(const ZoneSources& where) {
  if (where.tz != nullptr && where.tz[0] != '\0') {
    if (std::string z = ZoneFromTz(where.tz); !z.empty()) return z;
  }
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link still counts as present and its
  // target can still name the zone.
  if (!std::filesystem::exists(std::filesystem::symlink_status(where.localtime, ec))) {
    std::ifstream file(where.timezoneFile);
    std::string line;
    if (std::getline(file, line) && LooksLikeZone(line)) return line;
    return "UTC";
  }
  const auto link = std::filesystem::read_symlink(where.localtime, ec);
  // Reading the link fails for a regular file; that case, and a link that names no zone, go on to
  // the content comparison.
  if (!ec) {
    if (std::string z = ZoneFromLink(link.string()); !z.empty()) return z;
  }
  if (std::string z = ZoneFromCopy(where.localtime, where.zoneinfo); !z.empty()) return z;
  return kUnknownZone;
}

std::string BenchTimeZone() {
  ZoneSources where;
  where.tz = std::getenv("TZ");
  return BenchTimeZone(where);
}

std::string ToolVersion() { return HBCAL_VERSION; }
std::string ToolBuild() { return HBCAL_BUILD; }

}  // namespace record
