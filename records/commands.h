#pragma once
// hbcal-records' commands over a record source, writing to the streams given. Each returns the
// program's exit code.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "records/record_source.h"
#include "records/run_rules.h"

namespace records {

// Exit codes scripts may rely on.
enum ExitCode : int {
  kExitOk = 0,
  kExitBroken = 1,       // verify found a break
  kExitUsage = 2,        // the command line is wrong
  kExitUnreadable = 3,   // the record or the server could not be read
  kExitServer = 4,       // sync or init-server did not finish on the server
};

struct ListFilter {
  std::optional<std::int64_t> since{};  // UTC ms: runs that started at or after it
  std::optional<std::int64_t> until{};  // and before it
  std::optional<std::string> serial{};
  std::optional<std::string> station{};
  std::optional<RunResult> result{};
};
bool Matches(const RunSummary& run, const ListFilter& filter);

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

int ListRuns(RecordSource& source, const ListFilter& filter, const Output& o);
int History(RecordSource& source, const std::string& serial, const Output& o);
int Yield(RecordSource& source, YieldGroup by, const Output& o);
int ExportCsv(RecordSource& source, std::ostream& out, std::ostream& err);
int ExportJsonLines(RecordSource& source, std::ostream& out, std::ostream& err);
int Verify(RecordSource& source, const Output& o);

}  // namespace records
