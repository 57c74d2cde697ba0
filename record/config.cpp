/*
 * Gathers the production record's settings from two configuration files, the command line and
 * system defaults. LoadSettings parses each file into its own layer and lays it over the previous
 * ones, then lays the options from TakeRecordOptions on top and fills what is still unset or
 * empty. CheckValue judges values from files and options alike, but a bad file line is reported
 * and ignored while a bad option stops the option parsing. A server address that carries a secret
 * is refused.
 */
#include "record/config.h"

#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "record/bench_identity.h"
#include "record/store.h"

namespace record {

namespace {

// The carriage return lets files with CRLF line ends parse; the newline is absent, so
// ServerAddressProblem strips it from libpq's messages itself.
constexpr std::string_view kBlanks = " \t\r";
constexpr std::size_t kMaxNameBytes = 128;

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Valid UTF-8 without control characters.
bool PrintableUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    int more = 0;
    std::uint32_t cp = c;
    if (c >= 0x80) {
      // The lead byte gives the number of continuation bytes and the top bits of the code point:
      // 0xC3 0xA9 gives 3 << 6 | 0x29 = 0xE9. 0xC0 and 0xC1 are left out because they could only
      // begin overlong forms.
      if (c >= 0xC2 && c <= 0xDF) more = 1, cp = c & 0x1F;
      else if (c >= 0xE0 && c <= 0xEF) more = 2, cp = c & 0x0F;
      else if (c >= 0xF0 && c <= 0xF4) more = 3, cp = c & 0x07;
      else return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop below would read past it.
    if (more > 0 && i + static_cast<std::size_t>(more) >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, surrogates and code points beyond 0x10FFFF.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

// The pointer leads into v and is null for an unknown key. TakeRecordOptions dereferences it
// unchecked, so each option name listed there must have its entry here.
std::optional<std::string>* Slot(ConfigValues& v, std::string_view key) {
  if (key == "station") return &v.station;
  if (key == "operator") return &v.operatorName;
  if (key == "records") return &v.records;
  if (key == "records-server") return &v.recordsServer;
  return nullptr;
}

void Overlay(ConfigValues& base, const ConfigValues& over) {
  for (auto [to, from] : {std::pair{&base.station, &over.station},
                          {&base.operatorName, &over.operatorName},
                          {&base.records, &over.records},
                          {&base.recordsServer, &over.recordsServer}}) {
    // A value that is present but empty still replaces the lower layer's, so "station =" in the
    // user's file cancels the system file's station and brings back the default.
    if (from->has_value()) *to = *from;
  }
  for (const auto& [key, value] : over.line) base.line[key] = value;
}

std::string Or(const std::optional<std::string>& v, const std::string& fallback) {
  return v && !v->empty() ? *v : fallback;
}

// A name the system gave (the host or login name) made fit for the record as a configured one
// must be: each byte that is not printable UTF-8 becomes "?", and it ends at the byte limit on a
// whole character.
std::string FitName(std::string_view name) {
  std::string out;
  // Tries one to four bytes at each position and takes the shortest run that is a valid character.
  // If none is, one byte becomes "?" and the scan resumes at the next byte.
  for (std::size_t i = 0; i < name.size();) {
    std::size_t length = 1;
    while (length <= 4 && i + length <= name.size() && !PrintableUtf8(name.substr(i, length))) ++length;
    const bool ok = length <= 4 && i + length <= name.size();
    // Tested before appending: with 127 bytes written, a two-byte character ends the name there
    // instead of being split.
    if (out.size() + (ok ? length : 1) > kMaxNameBytes) break;
    out += ok ? std::string(name.substr(i, length)) : std::string("?");
    i += ok ? length : 1;
  }
  return out.empty() ? "?" : out;
}

// The default for key: the system's name when it may be used as it is; else fitted, with a
// problem that says so.
std::string DefaultName(const char* key, const std::string& systemName, const char* what,
                        std::vector<std::string>& problems) {
  // CheckValue accepts an empty value, so an empty system name has to be caught separately;
  // FitName turns it into "?".
  if (CheckValue(key, systemName).empty() && !systemName.empty()) return systemName;
  const std::string fitted = FitName(systemName);
  problems.push_back(std::string("the ") + what + " cannot be the " + key +
                     " as it is (not printable UTF-8 or longer than 128 bytes); the record uses \"" + fitted +
                     "\": set " + key + " in hbcal.conf");
  return fitted;
}

// The user:password@ part of a URL, even with an empty password, which libpq's reading drops.
bool UserInfoHasPassword(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const auto at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

}  // namespace

// Returns words that follow the key's name in a message, or an empty string when libpq can read
// the address and no secret is found in it. The message and the option list belong to libpq's
// allocator, so what is needed is copied into strings before each is freed.
std::string ServerAddressProblem(std::string_view url) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &message);
  if (options == nullptr) {
    std::string why = message != nullptr ? std::string(Trim(message)) : std::string("out of memory");
    PQfreemem(message);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return "is not an address libpq can read (" + why + ")";
  }
  std::string secret;
  for (const PQconninfoOption* o = options; o->keyword != nullptr && secret.empty(); ++o) {
    const std::string_view keyword = o->keyword;
    // libpq marks options to be hidden as passwords with "*"; the two names are also tested
    // directly, so they count whatever their mark.
    const bool secretOption = (o->dispchar != nullptr && std::string_view(o->dispchar) == "*") ||
                              keyword == "password" || keyword == "sslpassword";
    if (secretOption && o->val != nullptr) secret = keyword;
  }
  PQconninfoFree(options);
  if (secret.empty() && UserInfoHasPassword(url)) secret = "password";
  if (secret.empty()) return {};
  return "holds a " + std::string(secret == "password" ? "password" : "secret (" + secret + ")") +
         ": keep it in ~/.pgpass or a service file (pg_service.conf), never in the URL";
}

// True for any problem found, so an address that libpq cannot read counts as well.
bool UrlHasPassword(std::string_view url) { return !ServerAddressProblem(url).empty(); }

std::string CheckValue(std::string_view key, std::string_view value) {
  if (!PrintableUtf8(value)) return "has a control character or is not UTF-8";
  // An empty value passes before the key is looked at, because it means unset; callers therefore
  // have to recognise the key themselves.
  if (value.empty()) return {};
  if (key == "station" || key == "operator") {
    if (value.size() > kMaxNameBytes) return "is longer than " + std::to_string(kMaxNameBytes) + " bytes";
    return {};
  }
  if (key == "records") {
    if (!value.starts_with("/") && !value.starts_with("~/")) return "is not an absolute path (nor starts with ~/)";
    return {};
  }
  if (key == "records-server") {
    if (!value.starts_with("postgresql://") && !value.starts_with("postgres://")) return "is not a postgresql:// URL";
    return ServerAddressProblem(value);
  }
  return "is not a key hbcal knows";
}

namespace {

// One line of a configuration file, neither blank nor a comment, read into `into`; what is wrong
// with it goes to problems after where ("FILE:LINE: ").
void ParseConfigLine(std::string_view line, const std::string& where, ConfigValues& into,
                     std::vector<std::string>& problems) {
  // Splits at the first "=", so a value may contain more of them, as a URL with "?sslmode=require"
  // does.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    problems.push_back(where + "not \"key = value\"; ignored");
    return;
  }
  const std::string_view key = Trim(line.substr(0, eq));
  const std::string_view value = Trim(line.substr(eq + 1));
  std::optional<std::string>* slot = Slot(into, key);
  // Keys beginning with "line-" are open-ended: they are kept under their full name, and their
  // value need only be printable.
  if (slot == nullptr && key.starts_with("line-")) {
    if (PrintableUtf8(value)) {
      into.line[std::string(key)] = std::string(value);
    } else {
      problems.push_back(where + std::string(key) + " is not printable UTF-8; ignored");
    }
  } else if (slot == nullptr) {
    // An unprintable key is shown as "?" so that the message itself stays printable.
    problems.push_back(where + "unknown key \"" + std::string(PrintableUtf8(key) ? key : "?") + "\"; ignored");
  } else if (const std::string why = CheckValue(key, value); !why.empty()) {
    problems.push_back(where + std::string(key) + " " + why + "; ignored");
  } else {
    *slot = std::string(value);
  }
}

}  // namespace

void ParseConfig(std::string_view text, const std::string& file, ConfigValues& into,
                 std::vector<std::string>& problems) {
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // Without a final newline, find returns npos and the minimum makes the last line end with the
    // text.
    const std::size_t eol = std::min(text.find('\n', start), text.size());
    const std::string_view line = Trim(text.substr(start, eol - start));
    start = eol + 1;
    // Blank and comment lines are counted too, so the number in a message matches the file. A "#"
    // after the start of a line belongs to the value.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    ParseConfigLine(line, file + ":" + std::to_string(number) + ": ", into, problems);
  }
}

// Takes the record options out of args and leaves the others in order: "--station B1 run" leaves
// "run". Returns an empty string on success. On an error args is untouched, though out may already
// hold options that came earlier.
std::string TakeRecordOptions(std::vector<std::string>& args, RecordOptions& out) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-records") {
      out.noRecords = true;
      continue;
    }
    std::string key, value;
    bool matched = false;
    for (const char* k : {"station", "operator", "records", "records-server"}) {
      const std::string option = std::string("--") + k;
      // The whole argument is compared, or the name with its "=", so "--records-server" is not
      // taken for "--records". The separate form consumes the next argument whatever it looks
      // like.
      if (a == option) {
        if (i + 1 >= args.size()) return option + " needs a value";
        key = k, value = args[++i], matched = true;
      } else if (a.starts_with(option + "=")) {
        key = k, value = a.substr(option.size() + 1), matched = true;
      }
    }
    if (!matched) {
      rest.push_back(a);
      continue;
    }
    if (const std::string why = CheckValue(key, value); !why.empty()) return "--" + key + " " + why;
    *Slot(out.values, key) = value;
  }
  args = std::move(rest);
  return {};
}

ConfigEnvironment SystemEnvironment() {
  ConfigEnvironment env;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) env.xdgConfigHome = v;
  if (const char* v = std::getenv("XDG_STATE_HOME")) env.xdgStateHome = v;
  if (const char* v = std::getenv("HOME")) env.home = v;
  env.hostName = HostName();
  env.loginName = LoginName();
  return env;
}

std::string UserConfigFile(const ConfigEnvironment& env) {
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of .config under the home
  // directory.
  const std::string base = env.xdgConfigHome.starts_with("/") ? env.xdgConfigHome : env.home + "/.config";
  return base + "/hbcal/hbcal.conf";
}

Settings LoadSettings(const RecordOptions& options, const ConfigEnvironment& env) {
  Settings s;
  ConfigValues merged;
  // Order sets precedence: the user's file overrides the system file, and the command line, laid
  // on after the loop, overrides both.
  for (const std::string& file : {env.systemFile, UserConfigFile(env)}) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened is no problem to report; it is just missing from s.files.
    if (!in) continue;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ConfigValues layer;
    ParseConfig(text, file, layer, s.problems);
    Overlay(merged, layer);
    s.files.push_back(file);
  }
  Overlay(merged, options.values);
  s.enabled = !options.noRecords;
  // DefaultName runs only when no station is configured, so an unfit host name raises no problem
  // if it is not needed. The operator works the same way.
  s.station = merged.station && !merged.station->empty()
                  ? *merged.station
                  : DefaultName("station", env.hostName, "host name", s.problems);
  s.operatorName = merged.operatorName && !merged.operatorName->empty()
                       ? *merged.operatorName
                       : DefaultName("operator", env.loginName, "login name", s.problems);
  s.records = Or(merged.records, DefaultRecordsPath(env.xdgStateHome.c_str(), env.home.c_str()));
  // Dropping just the "~" keeps the slash: "~/rec" with home "/home/bench" becomes
  // "/home/bench/rec".
  if (s.records.starts_with("~/")) s.records = env.home + s.records.substr(1);
  s.recordsServer = Or(merged.recordsServer, "");
  s.line = merged.line;
  return s;
}

}  // namespace record
