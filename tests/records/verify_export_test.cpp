// verify on a bench's file that was tampered with, the exports read back, and the program's exit
// codes as scripts see them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "record/event.h"
#include "records/commands.h"
#include "records/run_summary.h"
#include "tests/records/line_fixture.h"
#include "tests/support/scratch_files.h"

namespace {

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/records-" + std::to_string(++files_) + ".sqlite";
    written_ = WriteRuns(path_, kLine);
    ASSERT_FALSE(written_.empty());
  }
  std::unique_ptr<records::RecordSource> Open() {
    std::string error;
    auto source = records::OpenLocalRecord(path_, &error);
    EXPECT_TRUE(source) << error;
    return source;
  }
  nlohmann::json VerifyReport(int expected_exit) {
    auto source = Open();
    std::ostringstream out;
    EXPECT_EQ(records::Verify(*source, {out, out, true}), expected_exit) << out.str();
    return nlohmann::json::parse(out.str());
  }
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  TempDir dir_;
  int files_ = 0;
  std::string path_;
  std::vector<record::Event> written_;
};

TEST_F(RecordFile, AnUntouchedRecordVerifies) {
  const auto report = VerifyReport(records::kExitOk);
  EXPECT_EQ(report["events"], written_.size());
  EXPECT_EQ(report["stations"], 2);
  EXPECT_TRUE(report["breaks"].empty());
}

TEST_F(RecordFile, OneChangedByteInTheFileIsNamed) {
  Sql("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string bytes;
  {
    std::ifstream in(path_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Only the body holds the station next to the time: cid's third event at B becomes cie's.
  const std::string needle = R"("operator":"cid","run_id":"r4","seq":3)";
  const auto at = bytes.find(needle);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 14] = 'e';
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const auto report = VerifyReport(records::kExitBroken);
  ASSERT_EQ(report["breaks"].size(), 1u);
  EXPECT_EQ(report["breaks"][0]["station"], "B");
  EXPECT_EQ(report["breaks"][0]["seq"], 3);
  EXPECT_EQ(report["breaks"][0]["what"], "hash does not match the body");
}

// What someone who went round the triggers would do, and the break verify names for it.
TEST_F(RecordFile, TamperingIsNamedAtItsStationsFirstBreak) {
  struct Case {
    const char* sql;
    const char* station;
    int seq;
    const char* what;
  };
  const Case cases[] = {
      {"DROP TRIGGER events_no_delete; DELETE FROM events WHERE station = 'A' AND seq = 5;", "A", 6,
       "expected seq 5: events are missing"},
      {"DROP TRIGGER events_no_update; UPDATE events SET operator = 'eve' WHERE station = 'B' AND seq = 2;", "B", 2,
       "columns differ from the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    SetUp();  // a fresh file for each case
    Sql(c.sql);
    const auto report = VerifyReport(records::kExitBroken);
    ASSERT_EQ(report["breaks"].size(), 1u);
    EXPECT_EQ(report["breaks"][0]["station"], c.station);
    EXPECT_EQ(report["breaks"][0]["seq"], c.seq);
    EXPECT_EQ(report["breaks"][0]["what"], c.what);
  }
}

TEST_F(RecordFile, JsonLinesExportReadsBackAsTheSameChainedEvents) {
  auto source = Open();
  std::ostringstream out, err;
  ASSERT_EQ(records::ExportJsonLines(*source, out, err), records::kExitOk) << err.str();
  std::istringstream lines(out.str());
  std::string line;
  std::size_t count = 0;
  std::map<std::string, const record::Event*> by_id;
  for (const auto& e : written_) by_id[e.event_id] = &e;
  while (std::getline(lines, line)) {
    auto event = nlohmann::json::parse(line);
    const std::string hash = event["hash"], prev_hash = event["prev_hash"];
    event.erase("hash");
    event.erase("prev_hash");
    const std::string body = record::Canonical(event);
    EXPECT_EQ(record::ChainHash(prev_hash, body), hash);
    record::Event back;
    ASSERT_TRUE(record::EventFromBody(body, back));
    ASSERT_TRUE(by_id.count(back.event_id));
    const record::Event& original = *by_id[back.event_id];
    EXPECT_EQ(record::CanonicalBody(back), record::CanonicalBody(original));
    EXPECT_EQ(hash, original.hash);
    ++count;
  }
  EXPECT_EQ(count, written_.size());
}

// A reader of RFC 4180 text as a check on the writer: quoted fields, doubled quotes, CRLF.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

TEST_F(RecordFile, CsvExportReadsBackAsOneRowPerRun) {
  // A serial with a comma, a quote and a line break in it, as a damaged unit might report.
  RunPlan odd{"r10", "C", "dan, jr.", "UTC", "X,\"1\"\nY", "2026-12-16T10:00", {{"handbrake", "pass"}}, {}};
  WriteRuns(path_, {odd});
  auto source = Open();
  std::vector<records::RunSummary> runs;
  std::string error;
  ASSERT_TRUE(records::CollectRuns(*source, &runs, &error)) << error;
  std::ostringstream out, err;
  ASSERT_EQ(records::ExportCsv(*source, out, err), records::kExitOk) << err.str();
  const auto rows = ReadCsv(out.str());
  ASSERT_EQ(rows.size(), runs.size() + 1);
  EXPECT_EQ(rows[0][0], "run_id");
  std::map<std::string, std::vector<std::string>> by_run;
  for (std::size_t i = 1; i < rows.size(); ++i) by_run[rows[i][0]] = rows[i];
  for (const auto& run : runs) {
    SCOPED_TRACE(run.run_id);
    const auto& row = by_run[run.run_id];
    ASSERT_EQ(row.size(), 11u);
    EXPECT_EQ(row[1], run.station);
    EXPECT_EQ(row[2], run.operator_name);
    EXPECT_EQ(records::ParseUtcTime(row[4]), run.started_ms);
    EXPECT_EQ(row[6], run.serial.value_or(""));
    EXPECT_EQ(row[8], records::RunResultName(run.result));
    EXPECT_EQ(row[10], std::to_string(run.events));
  }
  EXPECT_EQ(by_run["r10"][6], "X,\"1\"\nY");
  EXPECT_EQ(by_run["r10"][2], "dan, jr.");
}

// The program itself: what a script sees.
struct Program {
  int status;
  std::string out;
};
Program RunProgram(const std::string& args) {
  const std::string command = std::string(HBCAL_RECORDS_PROGRAM) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(RecordFile, ExitCodesScriptsCanTrust) {
  const std::string records = "--records " + path_;
  struct Case {
    std::string args;
    int status;
  };
  const Case cases[] = {
      {records + " list", 0},
      {records + " --json yield --by station", 0},
      {records + " history S2", 0},
      {records + " verify", 0},
      {records + " export --format csv", 0},
      {"--records " + dir_.Path() + "/none.sqlite list", 3},
      {records + " list --result maybe", 2},
      {records + " list --since yesterday", 2},
      {records + " yield --by week", 2},
      {records + " export", 2},
      {records + " history", 2},
      {records + " frobnicate", 2},
      {records + " --server postgresql://u:pw@localhost/db list", 2},
      {"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(RunProgram(c.args).status, c.status) << c.args;
  const auto yield = nlohmann::json::parse(RunProgram(records + " --json yield --by station").out);
  EXPECT_EQ(yield.back()["group"], "total");
  EXPECT_EQ(yield.back()["runs"], 8);

  Sql("DROP TRIGGER events_no_delete; DELETE FROM events WHERE station = 'B' AND seq = 1;");
  EXPECT_EQ(RunProgram(records + " verify").status, 1);
}

}  // namespace
