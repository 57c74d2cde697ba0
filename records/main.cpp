// hbcal-records: reads the production record of a bench (its SQLite file) or of a line (the
// records server), uploads what a bench still holds, and sets up the server's schema.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/bench_identity.h"
#include "record/config.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "lineview/commands.h"
#include "records/commands.h"
#include "records/run_rules.h"

namespace {

using namespace records;

// A command: its operands, the options it takes besides --records, --server and --json, and its
// line of the usage.
struct Command {
  // Matched whole and case by case, so "List" or "lis" finds no row.
  std::string_view name;
  // An exact count, not a minimum: CheckCommand refuses one operand too many as well as one too
  // few.
  std::size_t operands;
  // Names without the leading dashes, as Args::given holds them. The views point at string
  // literals in kCommands, so they stay valid as long as the program runs.
  std::vector<std::string_view> options;
  std::string_view usage;
};
// The one table behind FindCommand, CheckCommand and the help text. A new command needs a row here
// and also a branch in main, View or Read: Read takes whatever reaches its last line for export,
// so a row without a branch would run an export.
const std::vector<Command> kCommands{
    {"list",
     0,
     {"since", "until", "serial", "station", "result"},
     "list [--since TIME] [--until TIME] [--serial S] [--station S] [--result pass|fail|incomplete|untested]"},
    {"history", 1, {"since", "until"}, "history SERIAL [--since TIME] [--until TIME]"},
    {"yield",
     0,
     {"by", "since", "until", "station"},
     "yield [--by day|station|operator] [--since TIME] [--until TIME] [--station S]"},
    {"export", 0, {"format", "since", "until"}, "export --format csv|jsonl [--since TIME] [--until TIME]"},
    {"verify", 0, {"against-server"}, "verify [--against-server URL]"},
    {"sync", 0, {}, "sync"},
    {"status", 0, {"since", "until"}, "status [--since TIME] [--until TIME]"},
    {"serve", 0, {"listen"}, "serve [--listen ADDR:PORT]"},
    {"report",
     0,
     {"since", "until", "station", "output"},
     "report --since TIME --until TIME [--station S] --output FILE.html"},
    {"init-server",
     1,
     {"reader", "bench", "apply"},
     "init-server URL [--reader ROLE] [--bench STATION[=ROLE]]... [--apply]"},
};
// Accepted by CheckCommand whatever the command. --help and --version need no place here, because
// Parse returns as soon as it meets one and main then answers before CheckCommand runs.
constexpr std::string_view kGlobalOptions[] = {"records", "server", "json"};
constexpr const char* kProgram = "hbcal-records [--records PATH | --server URL] [--json] ";

std::string UsageText() {
  std::string text = std::string("usage: ") + kProgram + "COMMAND\n";
  for (const Command& c : kCommands) text += "  " + std::string(c.usage) + "\n";
  return text +
         "TIME is 2026-12-15 or 2026-12-15T14:30[:05[.250]]: on each station's own clock, or one moment with Z or an\n"
         "offset (2026-12-15T14:30Z, 2026-12-15T14:30+01:00). hbcal-records --help | --version; see "
         "hbcal-records(1).\n";
}

// The pointer leads into kCommands and is not the caller's to free. Null means an unknown name,
// and also an empty one, since no row has an empty name.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

struct Args {
  std::string command;
  std::vector<std::string> operands;
  // Kept so that CheckCommand can refuse an option that parsed well but does not belong to the
  // command: "list --by day" sets by to a valid group and is then refused with "list does not take
  // --by".
  std::vector<std::string> given;  // the long options given, by name
  // Empty stands for not given, so --server "" picks the same source as no --server at all. Only
  // reader starts filled, which lets init-server work without --reader.
  std::string records, server, against_server, format, reader{record::kDefaultReaderRole};
  std::string listen, output;              // serve --listen, report --output
  std::vector<record::BenchRole> benches;  // init-server --bench
  bool apply = false;                      // init-server --apply
  bool json = false;
  bool help = false, version = false;
  // What yield groups by when --by is absent.
  YieldGroup by = YieldGroup::kDay;
  RunFilter filter;
};

// What a usage error is told in: the command it is about and whether --json was asked for (looked
// for before the parse, which may stop before it).
struct UsageContext {
  std::string command;
  bool json = false;
};
// Shared state: main sets json before the parse, Parse sets command when it meets one, and Usage
// reads both. That way a caller of Usage has only the problem's text to pass.
UsageContext usage_context;

// The problem, the wrong command's line of the usage (when the command is known) and where the rest is.
int Usage(const std::string& problem) {
  // Null while no command has been read or when its name is unknown; the message then goes out
  // without a usage line.
  const Command* command = FindCommand(usage_context.command);
  const std::string line = command ? std::string(kProgram) + std::string(command->usage) : "";
  if (usage_context.json) {
    nlohmann::json j{{"error", problem}, {"see", "hbcal-records --help"}};
    if (command) j["usage"] = line;
    // The problem may quote an argument that is not valid UTF-8, on which dump would throw by
    // default; replace substitutes the bad bytes instead. The indent of -1 keeps the object on one
    // line.
    std::cerr << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    std::cerr << "hbcal-records: " << problem << '\n'
              << (command ? "usage: " + line + "\n" : "") << "see hbcal-records --help\n";
  }
  return kExitUsage;
}

// The long options' codes, above any character getopt_long returns for a short option.
enum OptionCode {
  // Must stay the lowest of these codes, because Parse tells a long option by c >= kRecords.
  kRecords = 1000,
  kServer,
  kJson,
  kSince,
  kUntil,
  kSerial,
  kStation,
  kResult,
  kBy,
  kFormat,
  kReader,
  kBench,
  kApply,
  kHelp,
  kAgainstServer,
  kVersion,
  kListen,
  kOutput
};
// With a null flag getopt_long returns the row's code itself. The row of nulls at the end stops
// both getopt_long and the loop in IsLongOption, so new rows go before it.
const option kOptions[] = {{"records", required_argument, nullptr, kRecords},
                           {"server", required_argument, nullptr, kServer},
                           {"json", no_argument, nullptr, kJson},
                           {"since", required_argument, nullptr, kSince},
                           {"until", required_argument, nullptr, kUntil},
                           {"serial", required_argument, nullptr, kSerial},
                           {"station", required_argument, nullptr, kStation},
                           {"result", required_argument, nullptr, kResult},
                           {"by", required_argument, nullptr, kBy},
                           {"format", required_argument, nullptr, kFormat},
                           {"reader", required_argument, nullptr, kReader},
                           {"help", no_argument, nullptr, kHelp},
                           {"against-server", required_argument, nullptr, kAgainstServer},
                           {"bench", required_argument, nullptr, kBench},
                           {"apply", no_argument, nullptr, kApply},
                           {"version", no_argument, nullptr, kVersion},
                           {"listen", required_argument, nullptr, kListen},
                           {"output", required_argument, nullptr, kOutput},
                           {nullptr, 0, nullptr, 0}};

// False for the '?' that getopt_long returns for an unknown option or a missing value, which is
// how Parse recognises those two errors.
bool IsLongOption(int code) {
  for (const option* o = kOptions; o->name != nullptr; ++o) {
    if (o->val == code) return true;
  }
  return false;
}

// An option of which runs are read and how they are summed: the window, the filter and yield's
// groups. What is wrong with its value, else empty.
std::string TakeReadOption(int code, const std::string& value, Args& args) {
  switch (code) {
    case kSince:
    case kUntil: {
      // Both bounds are read the same way and the code then picks the one to set. A value that
      // does not parse leaves the window as it was.
      const auto time = ParseTimeArg(value);
      if (!time) return "not a time: " + value;
      (code == kSince ? args.filter.window.since : args.filter.window.until) = time;
      break;
    }
    case kSerial:
      args.filter.serial = value;
      break;
    case kStation:
      args.filter.station = value;
      break;
    case kResult:
      // Stored before it is tested; a failed parse leaves the filter without a result, but the
      // text returned makes main stop before the filter is used.
      args.filter.result = ParseRunResult(value);
      if (!args.filter.result) return "not a result: " + value;
      break;
    case kBy: {
      const auto by = ParseYieldGroup(value);
      if (!by) return "yield is by day, station or operator, not " + value;
      args.by = *by;
      break;
    }
  }
  // A code without a case in either switch also ends here and counts as accepted, so a new row of
  // kOptions needs a case in TakeOption or above.
  return {};
}

// A long option but --help and --version into args; what is wrong with its value, else empty.
std::string TakeOption(int code, const std::string& value, Args& args) {
  // A repeated option overwrites its earlier value, so "--station A --station B" keeps B; --bench
  // is the exception and collects.
  switch (code) {
    case kRecords:
      args.records = value;
      break;
    case kServer:
      args.server = value;
      break;
    case kJson:
      args.json = true;
      break;
    case kFormat:
      args.format = value;
      break;
    case kReader:
      args.reader = value;
      break;
    case kBench:
      // One entry per --bench, in the order given. InitServer passes the whole list to
      // CheckServerRoles before it uses any of them.
      args.benches.push_back(record::ParseBenchRole(value));
      break;
    case kApply:
      args.apply = true;
      break;
    case kAgainstServer:
      args.against_server = value;
      break;
    case kListen:
      args.listen = value;
      break;
    case kOutput:
      args.output = value;
      break;
    default:
      return TakeReadOption(code, value, args);
  }
  return {};
}

// Fills args from argv; an empty text when all is well, else what is wrong.
std::string Parse(int argc, char** argv, Args& args) {
  // Silences getopt_long's own messages, so an error is told once, by Usage, and as JSON when that
  // was asked for.
  opterr = 0;
  int c;
  int index = -1;
  // The "+" makes getopt_long stop with -1 at an operand instead of reordering argv, so -1 ends
  // the loop only when optind has reached argc. In "history --since 2026-12-15 S1" the first call
  // gives -1 and history becomes the command, the second gives kSince with its value, and the
  // third gives -1 again and S1 becomes the operand.
  while ((c = getopt_long(argc, argv, "+h", kOptions, &index)) != -1 || optind < argc) {
    if (c == -1) {  // an operand: the command or its argument; options may follow it
      (args.command.empty() ? args.command : args.operands.emplace_back()) = argv[optind++];
      // Set at once, not after the parse, so a later bad option can already show the command's
      // usage: "list --since x" does, while "--since x list" fails before list is read and does
      // not.
      if (usage_context.command.empty()) usage_context.command = args.command;
      continue;
    }
    // The name comes from the table, not from argv, because getopt_long also accepts an
    // unambiguous abbreviation: --sta is recorded as station, which CheckCommand can match.
    if (c >= kRecords && index >= 0) args.given.emplace_back(kOptions[index].name);
    // getopt_long writes index only for a long option, so without the reset a short one would
    // leave the previous option's index in place.
    index = -1;
    // Nothing after the help option is read, but an error in an option before it has already been
    // returned.
    if (c == 'h' || c == kHelp) {
      args.help = true;
      return {};
    }
    if (c == kVersion) {
      args.version = true;
      return {};
    }
    if (!IsLongOption(c)) return std::string("unknown option or missing value: ") + argv[optind - 1];
    // optarg is null for options without a value such as --json, and a std::string must not be
    // built from null.
    if (std::string problem = TakeOption(c, optarg ? optarg : "", args); !problem.empty()) return problem;
  }
  return {};
}

// Makes or upgrades the server's schema, then prints the SQL of the reader's and the benches' roles,
// and runs it with --apply.
int InitServer(const std::string& url, const Args& a) {
  // Checked before connecting, so a bad role ends as a usage error (2) without touching the
  // server, not as a server failure (4).
  if (std::string problem = record::CheckServerRoles(a.reader, a.benches); !problem.empty()) return Usage(problem);
  std::string error;
  auto conn = record::PgConnection::Connect(url, &error);
  if (!conn) {
    std::cerr << "hbcal-records: " << error << '\n';
    return kExitServer;
  }
  const record::ServerSchemaResult result = record::InitServerSchema(*conn);
  if (!result.ok) {
    std::cerr << "hbcal-records: " << result.error << '\n';
    return kExitServer;
  }
  // Told on the error stream, which leaves standard output with nothing but the SQL, fit to be
  // redirected to a file.
  std::cerr << "server schema at version " << result.to_version
            << (result.from_version == result.to_version ? " (no change)" : "") << '\n';
  // The same text is printed and, with --apply, run, so the output shows what was applied. The
  // schema step above has already been done by now, with or without --apply.
  const std::string grants = record::ServerGrants(*conn, a.reader, a.benches);
  std::cout << grants;
  if (a.apply) {
    if (!record::ApplyServerGrants(*conn, grants, &error)) {
      std::cerr << "hbcal-records: " << error << '\n';
      return kExitServer;
    }
    std::cerr << "roles and grants applied\n";
  }
  return kExitOk;
}

// Runs list, history, yield, verify and export. Only --server makes it read a server: a server
// named in the settings is not consulted here, unlike in View and for status and sync.
int Read(const Args& a, const record::Settings& settings) {
  std::string error;
  const Output o{std::cout, std::cerr, a.json};
  auto source = a.server.empty() ? OpenLocalRecord(settings.records, &error) : OpenServerRecord(a.server, &error);
  if (!source) {
    return Fail(o, kExitUnreadable,
                (a.server.empty() ? "cannot read the record " : "cannot read the records server: ") + error);
  }
  // Only verify gets past CheckCommand with this option, and never together with --server, so
  // source is the bench's file here.
  if (!a.against_server.empty()) {
    auto server = OpenServerRecord(a.against_server, &error);
    if (!server) return Fail(o, kExitUnreadable, "cannot read the records server: " + error);
    return VerifyAgainstServer(*source, *server, o);
  }
  if (a.command == "list") return ListRuns(*source, a.filter, o);
  // CheckCommand has made sure that history has exactly one operand.
  if (a.command == "history") return History(*source, a.operands[0], o, a.filter.window);
  if (a.command == "yield") return Yield(*source, a.by, o, a.filter);
  if (a.command == "verify") return Verify(*source, o);
  // Only export is left, and CheckCommand has let through no format but csv and jsonl, so anything
  // other than csv is jsonl.
  return a.format == "csv" ? ExportCsv(*source, o, a.filter.window) : ExportJsonLines(*source, o, a.filter.window);
}

// serve and report: over --server, else --records, else the configured server, else the bench's file.
int View(const Args& a, const record::Settings& settings) {
  const Output o{std::cout, std::cerr, a.json};
  lineview::ViewOptions view;
  // With --records given and no --server this is empty even when the settings name a server, so an
  // explicit file wins over the configured one.
  view.server = !a.server.empty() ? a.server : a.records.empty() ? settings.recordsServer : "";
  view.records = settings.records;
  std::vector<std::string> problems;
  view.config = lineview::ReadLineConfig(settings.line, &problems);
  // Problems in the line's configuration are told, but the command goes on with what could be
  // read.
  for (const std::string& problem : problems) std::cerr << "hbcal-records: " << problem << '\n';
  view.listen = a.listen;
  // Only serve sets the interval; a report keeps the default of ViewOptions.
  if (a.command == "serve") view.chain_interval = std::chrono::hours(1);
  if (a.command == "serve") return lineview::Serve(view, o);
  return lineview::Report(view, a.filter.window, a.filter.station, a.output, o);
}

// The command's operands and options fit it; empty when they do.
std::string CheckCommand(const Args& a) {
  const Command* command = FindCommand(a.command);
  // Comes first because the checks below dereference command.
  if (command == nullptr) return a.command.empty() ? "no command" : "unknown command: " + a.command;
  if (a.operands.size() != command->operands) {
    return a.command + " takes " + std::to_string(command->operands) + " argument(s)";
  }
  for (const std::string& option : a.given) {
    const auto takes = [&option](std::string_view name) { return name == option; };
    // An option passes if it stands in either list; the first one that stands in neither is named
    // in the message.
    if (std::none_of(std::begin(kGlobalOptions), std::end(kGlobalOptions), takes) &&
        std::none_of(command->options.begin(), command->options.end(), takes)) {
      return a.command + " does not take --" + option;
    }
  }
  // An absent --format is empty, so it is refused here too.
  if (a.command == "export" && a.format != "csv" && a.format != "jsonl") return "export needs --format csv or jsonl";
  if (a.command == "report" && (!a.filter.window.since || !a.filter.window.until || a.output.empty())) {
    return "report needs --since, --until and --output";
  }
  if (!a.against_server.empty() && !a.server.empty()) {
    return "verify --against-server compares a bench's file (--records) with the server: not with --server";
  }
  // Last, so a window is judged only for a command that takes its options; its text, empty when
  // there is no problem, becomes the result of the whole check.
  return WindowProblem(a.filter.window);
}

}  // namespace

// The order matters: parsing, then help and version, then the checks of command and URLs, and only
// then the settings and the work. A usage error therefore ends the program before any record or
// server is opened.
int main(int argc, char** argv) {
  Args a;
  // A plain look through argv, since the parse may fail at a word before --json and that error has
  // to be JSON too.
  for (int i = 1; i < argc; ++i) usage_context.json = usage_context.json || std::strcmp(argv[i], "--json") == 0;
  if (std::string problem = Parse(argc, argv, a); !problem.empty()) return Usage(problem);
  // Before CheckCommand, which would refuse a bare --help for having no command.
  if (a.help) {
    std::cout << UsageText();
    return kExitOk;
  }
  if (a.version) {
    std::cout << "hbcal-records " << record::ToolVersion() << '\n';
    return kExitOk;
  }
  if (std::string problem = CheckCommand(a); !problem.empty()) return Usage(problem);
  // init-server takes its URL as an operand, which CheckCommand has made sure is there. For other
  // commands this points at a.server again, and checking it twice changes nothing.
  const std::string* init_url = a.command == "init-server" ? &a.operands[0] : &a.server;
  for (const std::string* url : std::initializer_list<const std::string*>{&a.server, &a.against_server, init_url}) {
    if (url->empty()) continue;
    if (std::string problem = record::CheckValue("records-server", *url); !problem.empty()) return Usage(problem);
  }
  record::RecordOptions options;
  // Set only when given, so that an absent option is not passed on as an empty path.
  if (!a.records.empty()) options.values.records = a.records;
  const record::Settings settings = record::LoadSettings(options, record::SystemEnvironment());
  for (const auto& problem : settings.problems) std::cerr << "hbcal-records: " << problem << '\n';
  if (a.command == "init-server") return InitServer(a.operands[0], a);
  if (a.command == "serve" || a.command == "report") return View(a, settings);
  const Output o{std::cout, std::cerr, a.json};
  // Binds to a string in a or settings, both of which live until main returns. The command line
  // wins over the settings.
  const std::string& server = a.server.empty() ? settings.recordsServer : a.server;
  // An empty server is passed on here, since status can tell of the file alone; sync below cannot
  // work without one.
  if (a.command == "status") return Status(settings.records, server, a.filter.window, o);
  if (a.command == "sync") {
    if (server.empty()) return Usage("no records server: give --server URL or records-server in hbcal.conf");
    return Sync(settings.records, server, o);
  }
  return Read(a, settings);
}
