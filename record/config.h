#pragma once
// Where the record goes and who writes it: /etc/hbcal/hbcal.conf, then the user's
// $XDG_CONFIG_HOME/hbcal/hbcal.conf over it, then the command line over both.
//
// The file format: one "key = value" a line; blank lines; a line whose first non-blank character
// is "#" is a comment. Blanks around key and value are dropped. Keys: station, operator, records,
// records-server; and the line view's, which all start with "line-" and are read by the line view
// (lineview/line_config.h), here only kept. An empty value sets the key back to its default. A later line overrides an
// earlier one. Unknown keys and bad lines are reported with the file and line and otherwise
// ignored.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace record {

struct ConfigValues {
  // nullopt: not given here; "": back to the default.
  std::optional<std::string> station;
  std::optional<std::string> operatorName;
  std::optional<std::string> records;
  std::optional<std::string> recordsServer;
  std::map<std::string, std::string, std::less<>> line;  // "line-..." keys, as written
};

// Adds what text says to into; each bad line adds "file:line: what is wrong" to problems.
void ParseConfig(std::string_view text, const std::string& file, ConfigValues& into,
                 std::vector<std::string>& problems);

// Checks one value for key; empty when it may be used, else what is wrong with it. A value with
// a control character or invalid UTF-8 is refused for every key; records must be absolute or
// start with "~/"; records-server must be a postgresql:// or postgres:// URL that libpq reads and
// that carries no secret (ServerAddressProblem; libpq's password file or service file holds it).
std::string CheckValue(std::string_view key, std::string_view value);

// What is wrong with a records server's address, read by libpq's own parser: empty when libpq
// reads it and nothing in it carries a secret. A secret is every option libpq marks as one
// (password, sslpassword, ...) however it is spelt (percent-escaped too), and a user:password@
// part even with an empty password.
std::string ServerAddressProblem(std::string_view url);

// True when ServerAddressProblem finds a secret in the address, or libpq cannot read it (then
// none can be ruled out).
bool UrlHasPassword(std::string_view url);

struct RecordOptions {
  ConfigValues values;
  bool noRecords = false;
};

// Takes --station, --operator, --records, --records-server (each "--key VALUE" or "--key=VALUE")
// and --no-records out of args, leaving the rest in order. Empty when they were all right, else
// the message for the first wrong one.
std::string TakeRecordOptions(std::vector<std::string>& args, RecordOptions& out);

// What the process sees of its surroundings.
struct ConfigEnvironment {
  std::string xdgConfigHome;
  std::string xdgStateHome;
  std::string home;
  std::string hostName;
  std::string loginName;
  std::string systemFile = "/etc/hbcal/hbcal.conf";
};
ConfigEnvironment SystemEnvironment();

struct Settings {
  bool enabled = true;
  std::string station;
  std::string operatorName;
  std::string records;                                   // the file
  std::string recordsServer;                             // empty: none
  std::map<std::string, std::string, std::less<>> line;  // the line view's keys ("line-..."), as written
  std::vector<std::string> files;                        // the configuration files read
  std::vector<std::string> problems;                     // "file:line: ..." and refused options
};

// The user's file: $XDG_CONFIG_HOME/hbcal/hbcal.conf, or ~/.config/hbcal/hbcal.conf.
std::string UserConfigFile(const ConfigEnvironment& env);

// The two files (when they exist), then the options, over the defaults.
Settings LoadSettings(const RecordOptions& options, const ConfigEnvironment& env);

}  // namespace record
