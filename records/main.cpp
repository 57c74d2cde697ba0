// hbcal-records: reads the production record of a bench (its SQLite file) or of a line (the
// records server), uploads what a bench still holds, and sets up the server's schema.
#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/config.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/store.h"
#include "record/uploader.h"
#include "records/commands.h"
#include "records/run_rules.h"

namespace {

using namespace records;

constexpr const char* kUsage =
    "usage: hbcal-records [--records PATH | --server URL] [--json] COMMAND\n"
    "  list [--since TIME] [--until TIME] [--serial S] [--station S] [--result pass|fail|incomplete|untested]\n"
    "  history SERIAL\n"
    "  yield [--by day|station|operator]\n"
    "  export --format csv|jsonl\n"
    "  verify\n"
    "  sync\n"
    "  status\n"
    "  init-server URL [--role NAME]\n"
    "TIME is UTC: 2026-12-15 or 2026-12-15T14:30[:00]. See hbcal-records(1).\n";

struct Args {
  std::string command;
  std::vector<std::string> operands;
  std::string records, server, format, role = "hbcal_bench";
  bool json = false;
  YieldGroup by = YieldGroup::kDay;
  ListFilter filter;
};

int Usage(const std::string& problem) {
  std::cerr << "hbcal-records: " << problem << '\n' << kUsage;
  return kExitUsage;
}

// Fills args from argv; an empty text when all is well, else what is wrong.
std::string Parse(int argc, char** argv, Args& args) {
  enum { kRecords = 1000, kServer, kJson, kSince, kUntil, kSerial, kStation, kResult, kBy, kFormat, kRole, kHelp };
  static const option kOptions[] = {
      {"records", required_argument, nullptr, kRecords}, {"server", required_argument, nullptr, kServer},
      {"json", no_argument, nullptr, kJson},             {"since", required_argument, nullptr, kSince},
      {"until", required_argument, nullptr, kUntil},     {"serial", required_argument, nullptr, kSerial},
      {"station", required_argument, nullptr, kStation}, {"result", required_argument, nullptr, kResult},
      {"by", required_argument, nullptr, kBy},           {"format", required_argument, nullptr, kFormat},
      {"role", required_argument, nullptr, kRole},       {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1 || optind < argc) {
    if (c == -1) {  // an operand: the command or its argument; options may follow it
      (args.command.empty() ? args.command : args.operands.emplace_back()) = argv[optind++];
      continue;
    }
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case kRecords: args.records = value; break;
      case kServer: args.server = value; break;
      case kJson: args.json = true; break;
      case kSince:
      case kUntil: {
        const auto time = ParseUtcTime(value);
        if (!time) return "not a time: " + value;
        (c == kSince ? args.filter.since : args.filter.until) = time;
        break;
      }
      case kSerial: args.filter.serial = value; break;
      case kStation: args.filter.station = value; break;
      case kResult:
        args.filter.result = ParseRunResult(value);
        if (!args.filter.result) return "not a result: " + value;
        break;
      case kBy: {
        const auto by = ParseYieldGroup(value);
        if (!by) return "yield is by day, station or operator, not " + value;
        args.by = *by;
        break;
      }
      case kFormat: args.format = value; break;
      case kRole: args.role = value; break;
      case kHelp: args.command = "help"; return {};
      default: return std::string("unknown option or missing value: ") + argv[optind - 1];
    }
  }
  return {};
}

int Status(const std::string& path, bool json) {
  const record::StoreStatus s = record::ReadStoreStatus(path);
  if (!s.error.empty() || !s.exists) {
    std::cerr << "hbcal-records: cannot read the record " << path << ": " << (s.exists ? s.error : "no such file")
              << '\n';
    return kExitUnreadable;
  }
  const auto when = [](std::int64_t ms) { return ms == 0 ? std::string("-") : UtcTimeText(ms); };
  if (json) {
    std::cout << nlohmann::json{{"record", path},
                                {"events", s.events},
                                {"pending", s.pending},
                                {"oldest_pending_ms", s.oldestPendingMs},
                                {"last_upload_ms", s.lastUploadMs},
                                {"last_error", s.lastError},
                                {"last_error_ms", s.lastErrorMs}}
                     .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
    return kExitOk;
  }
  std::cout << "record:          " << path << "\nevents:          " << s.events
            << "\npending upload:  " << s.pending << "\noldest pending:  " << when(s.oldestPendingMs)
            << "\nlast upload:     " << when(s.lastUploadMs) << "\nlast error:      "
            << (s.lastError.empty() ? "-" : when(s.lastErrorMs) + " " + s.lastError) << '\n';
  return kExitOk;
}

int Sync(const std::string& path, const std::string& server) {
  if (server.empty()) return Usage("no records server: give --server URL or records-server in hbcal.conf");
  record::UploaderOptions options;
  options.store_path = path;
  options.server_url = server;
  record::Uploader uploader(options);
  const record::UploadPass pass = uploader.UploadPending();
  std::cout << "sent " << pass.sent << " event(s)\n";
  if (!pass.ok) {
    std::cerr << "hbcal-records: upload stopped: " << pass.error << '\n';
    return kExitServer;
  }
  return kExitOk;
}

int InitServer(const std::string& url, const std::string& role) {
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
  std::cerr << "server schema at version " << result.to_version
            << (result.from_version == result.to_version ? " (no change)" : "") << '\n';
  std::cout << record::ServerGrants(*conn, role);
  return kExitOk;
}

int Read(const Args& a, const record::Settings& settings) {
  std::string error;
  auto source = a.server.empty() ? OpenLocalRecord(settings.records, &error) : OpenServerRecord(a.server, &error);
  if (!source) {
    std::cerr << "hbcal-records: " << error << '\n';
    return kExitUnreadable;
  }
  const Output o{std::cout, std::cerr, a.json};
  if (a.command == "list") return ListRuns(*source, a.filter, o);
  if (a.command == "history") return History(*source, a.operands[0], o);
  if (a.command == "yield") return Yield(*source, a.by, o);
  if (a.command == "verify") return Verify(*source, o);
  return a.format == "csv" ? ExportCsv(*source, std::cout, std::cerr) : ExportJsonLines(*source, std::cout, std::cerr);
}

// The command's operands and options fit it; empty when they do.
std::string CheckCommand(const Args& a) {
  static const std::vector<std::pair<std::string, std::size_t>> kOperands{
      {"list", 0}, {"history", 1}, {"yield", 0}, {"export", 0}, {"verify", 0}, {"sync", 0}, {"status", 0},
      {"init-server", 1}};
  for (const auto& [name, count] : kOperands) {
    if (name != a.command) continue;
    if (a.operands.size() != count) return a.command + " takes " + std::to_string(count) + " argument(s)";
    if (name == "export" && a.format != "csv" && a.format != "jsonl") return "export needs --format csv or jsonl";
    return {};
  }
  return a.command.empty() ? "no command" : "unknown command: " + a.command;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (std::string problem = Parse(argc, argv, a); !problem.empty()) return Usage(problem);
  if (a.command == "help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (std::string problem = CheckCommand(a); !problem.empty()) return Usage(problem);
  for (const std::string* url : {&a.server, a.command == "init-server" ? &a.operands[0] : &a.server}) {
    if (url->empty()) continue;
    if (std::string problem = record::CheckValue("records-server", *url); !problem.empty()) return Usage(problem);
  }
  record::RecordOptions options;
  if (!a.records.empty()) options.values.records = a.records;
  const record::Settings settings = record::LoadSettings(options, record::SystemEnvironment());
  for (const auto& problem : settings.problems) std::cerr << "hbcal-records: " << problem << '\n';
  if (a.command == "init-server") return InitServer(a.operands[0], a.role);
  if (a.command == "status") return Status(settings.records, a.json);
  if (a.command == "sync") return Sync(settings.records, a.server.empty() ? settings.recordsServer : a.server);
  return Read(a, settings);
}
