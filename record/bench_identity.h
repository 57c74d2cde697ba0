#pragma once
// Who and where the bench is: its host name, the login name, its IANA time zone, the tool's
// version and build.
#include <string>

namespace record {

std::string HostName();   // "localhost" when unknown
std::string LoginName();  // the user's name, or the uid as text
// The zone named by TZ (":Europe/Prague" or "Europe/Prague"), else by /etc/localtime: its link
// into a zoneinfo directory, or the zone whose file it is a copy of; without /etc/localtime,
// /etc/timezone, else "UTC" (what the C library then uses). kUnknownZone when /etc/localtime
// names none.
std::string BenchTimeZone();
inline constexpr const char* kUnknownZone = "unknown";

// Where BenchTimeZone looks, for tests.
struct ZoneSources {
  const char* tz = nullptr;  // the TZ variable, or null
  std::string localtime = "/etc/localtime";
  std::string zoneinfo = "/usr/share/zoneinfo";
  std::string timezoneFile = "/etc/timezone";
};
std::string BenchTimeZone(const ZoneSources& where);
// The zone a TZ value or a /etc/localtime link target names; empty when it names none.
std::string ZoneFromTz(const std::string& tz);
std::string ZoneFromLink(const std::string& target);
// The zone whose file under zoneinfo holds the same bytes as the file at path; empty when none
// does. Links and the posix/ and right/ trees are passed over; of several, the first by name.
std::string ZoneFromCopy(const std::string& path, const std::string& zoneinfo);

std::string ToolVersion();
std::string ToolBuild();

}  // namespace record
