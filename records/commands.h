#pragma once
// hbcal-records' commands over a record source, writing to the streams given. Each returns the
// program's exit code. Tables are for people, --json for scripts; lists stream as the store gives
// them, so a line's whole record costs the client no more memory than one run.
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
  kExitBroken = 1,      // verify found a break or a difference from the server
  kExitUsage = 2,       // the command line is wrong
  kExitUnreadable = 3,  // the record or the server could not be read
  kExitServer = 4,      // sync or init-server did not finish on the server
};

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

// An error as the program tells it, on the error stream: "hbcal-records: TEXT", or with --json one
// line holding a JSON object {"error": "TEXT"}. Returns code.
int Fail(const Output& o, int code, const std::string& text);

// The runs the filter keeps, by start; a table or a JSON array, both streamed. "no runs match"
// (a table) or [] (JSON) when none does.
int ListRuns(RecordSource& source, const RunFilter& filter, const Output& o);
// Every event of every run of one unit (its serial read or written, in any case) that started in
// the window, in history order.
int History(RecordSource& source, const std::string& serial, const Output& o, const Window& window = {});
// Yield by group and the total; the filter's window and station choose the runs counted.
int Yield(RecordSource& source, YieldGroup by, const Output& o, const RunFilter& filter = {});
// One CSV row per run that started in the window, by start.
int ExportCsv(RecordSource& source, const Output& o, const Window& window = {});
inline int ExportCsv(RecordSource& source, std::ostream& out, std::ostream& err) {
  return ExportCsv(source, Output{out, err, false});
}
// One JSON line per event of the runs that started in the window (all: every event), in the
// canonical walk.
int ExportJsonLines(RecordSource& source, const Output& o, const Window& window = {});
inline int ExportJsonLines(RecordSource& source, std::ostream& out, std::ostream& err) {
  return ExportJsonLines(source, Output{out, err, false});
}
// Every chain of the source, and what the source derives from its events.
int Verify(RecordSource& source, const Output& o);
// Verify of a bench's file, then each of its chains' ends compared with the server's copy: the
// tail the file lost, an event rewritten, events still pending upload (not a fault), and chains
// of the file's stations on the server that the file does not hold.
int VerifyAgainstServer(RecordSource& file, RecordSource& server, const Output& o);

// What the bench's file holds (of the runs that started in the window) and waits to upload; with a
// server, whether it was reached and may take the uploads. A file not made yet is said, not an error.
int Status(const std::string& path, const std::string& server, const Window& window, const Output& o);
// Uploads what the bench's file holds that the server lacks, after making sure the server is
// reached and takes the role's inserts.
int Sync(const std::string& path, const std::string& server, const Output& o);

}  // namespace records
