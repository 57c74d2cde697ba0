// hbcal-records reads whatever a record file or a server row may hold: every command finishes,
// gives figures that add up, and never reads past what it was given.
//
// Input: the first byte chooses what the rest is. Even: the rest is a whole SQLite file, as a
// damaged or foreign file on a bench may be. Odd: the rest is events, one per line, each with
// the 14 event columns separated by TAB (event_id, run_id, station, seq, time_ms, time_zone,
// tool_version, tool_build, operator, type, data, prev_hash, hash, body), written as they are
// into a record of the bench's layout.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records/commands.h"

namespace {

constexpr const char* kEventsTable =
    "CREATE TABLE events(event_id TEXT, run_id TEXT, station TEXT, seq INTEGER, time_ms INTEGER,"
    " time_zone TEXT, tool_version TEXT, tool_build TEXT, operator TEXT, type TEXT, data TEXT,"
    " prev_hash TEXT, hash TEXT, body TEXT)";
constexpr int kColumns = 14;

const std::string& ScratchPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/hbcal-record-fuzz-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return std::string(pattern);
  }();
  return path;
}

void WriteRows(const std::string& path, const std::string& text) {
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kEventsTable, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t start = 0;
    for (int column = 1; column <= kColumns; ++column) {
      const std::size_t tab = line.find('\t', start);
      const std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (column == 4 || column == 5) {
        sqlite3_bind_int64(insert, column, std::strtoll(field.c_str(), nullptr, 10));
      } else {
        sqlite3_bind_text(insert, column, field.c_str(), static_cast<int>(field.size()), SQLITE_TRANSIENT);
      }
      start = tab == std::string::npos ? line.size() : tab + 1;
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "record reader: %s\n", what);
    std::abort();
  }
}

void ReadEverything(records::RecordSource& source) {
  std::string error;
  for (auto by : {records::YieldGroup::kDay, records::YieldGroup::kStation, records::YieldGroup::kOperator}) {
    std::vector<records::YieldRow> rows;
    if (!source.Yield(by, {}, &rows, &error)) continue;  // a record that cannot be read says so
    Check(!rows.empty() && rows.back().total, "no total row");
    const auto& t = rows.back();
    Check(t.passed_runs <= t.runs && t.units <= t.runs && t.first_pass_units <= t.passed_units &&
              t.passed_units <= t.units && t.retests == t.runs - t.units,
          "yield figures do not add up");
  }
  std::optional<std::string> serial;
  source.ForEachRun(
      {}, true,
      [&serial](const records::RunRow& run, const records::RunWidths&) {
        serial = run.serial;
        return !serial;
      },
      &error);
  std::ostringstream sink;
  for (const bool json : {true, false}) {
    const records::Output o{sink, sink, json};
    records::ListRuns(source, {}, o);
    if (serial) records::History(source, *serial, o);
  }
  records::ExportCsv(source, sink, sink);
  records::ExportJsonLines(source, sink, sink);
  records::Verify(source, {sink, sink, true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& path = ScratchPath();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  if (data[0] % 2 == 0) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << rest;
  } else {
    WriteRows(path, rest);
  }
  std::string error;
  if (auto source = records::OpenLocalRecord(path, &error)) ReadEverything(*source);
  return 0;
}
