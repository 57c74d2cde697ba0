#include "record/bench_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  if (z.starts_with("/")) return ZoneFromLink(z);
  return LooksLikeZone(z) ? z : std::string();
}

std::string ZoneFromLink(const std::string& target) {
  static const std::string kMarker = "zoneinfo/";
  const auto at = target.rfind(kMarker);
  if (at == std::string::npos) return {};
  std::string z = target.substr(at + kMarker.size());
  for (const char* prefix : {"posix/", "right/"}) {
    if (z.starts_with(prefix)) z = z.substr(std::char_traits<char>::length(prefix));
  }
  return LooksLikeZone(z) ? z : std::string();
}

std::string BenchTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    if (std::string z = ZoneFromTz(tz); !z.empty()) return z;
  }
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (std::string z = ZoneFromLink(link.string()); !z.empty()) return z;
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (std::getline(file, line) && LooksLikeZone(line)) return line;
  return "UTC";
}

std::string ToolVersion() { return HBCAL_VERSION; }
std::string ToolBuild() { return HBCAL_BUILD; }

}  // namespace record
