#pragma once
// Who and where the bench is: its host name, the login name, its IANA time zone, the tool's
// version and build.
#include <string>

namespace record {

std::string HostName();   // "localhost" when unknown
std::string LoginName();  // the user's name, or the uid as text
// The zone named by TZ (":Europe/Prague" or "Europe/Prague"), else by /etc/localtime's link into
// a zoneinfo directory, else /etc/timezone; "UTC" when none names one.
std::string BenchTimeZone();
// The zone a TZ value or a /etc/localtime link target names; empty when it names none.
std::string ZoneFromTz(const std::string& tz);
std::string ZoneFromLink(const std::string& target);

std::string ToolVersion();
std::string ToolBuild();

}  // namespace record
