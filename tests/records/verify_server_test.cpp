// verify --against-server and verify --server against a real PostgreSQL server: a bench's file
// whose tail was cut off, whose last events were replaced by a re-hashed suffix, that holds events
// still pending upload, or that replaced an older file, each compared with the server's copy.
// Skipped unless HBCAL_TEST_PG=required (scripts/test runs them under pg_virtualenv).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "record/event.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/store.h"
#include "record/uploader.h"
#include "records/commands.h"
#include "tests/records/line_fixture.h"
#include "tests/support/scratch_files.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A database of its own on the test server, with the records schema, dropped after the test.
class ServerCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("HBCAL_TEST_PG") != "required") {
      GTEST_SKIP() << "no PostgreSQL server for this run: scripts/test runs these tests under pg_virtualenv "
                      "with HBCAL_TEST_PG=required";
    }
    std::string error;
    admin_ = record::PgConnection::Connect("postgresql:///postgres?sslmode=disable", &error);
    ASSERT_TRUE(admin_) << "HBCAL_TEST_PG=required, but the server cannot be reached: " << error;
    static std::atomic<int> counter{0};
    db_ = "hbcal_verify_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(admin_->Exec(("CREATE DATABASE " + db_).c_str(), &error)) << error;
    url_ = "postgresql:///" + db_ + "?sslmode=disable";
    auto conn = record::PgConnection::Connect(url_, &error);
    ASSERT_TRUE(conn) << error;
    const auto schema = record::InitServerSchema(*conn);
    ASSERT_TRUE(schema.ok) << schema.error;
  }
  void TearDown() override {
    std::string error;
    if (admin_ && !db_.empty()) {
      EXPECT_TRUE(admin_->Exec(("DROP DATABASE " + db_ + " WITH (FORCE)").c_str(), &error)) << error;
    }
  }

  void Upload(const std::string& path) {
    record::UploaderOptions options;
    options.store_path = path;
    options.server_url = url_;
    record::Uploader uploader(options);
    const auto pass = uploader.UploadPending();
    ASSERT_TRUE(pass.ok) << pass.error;
  }
  // verify --against-server on the file, as JSON, with the exit code it must give.
  nlohmann::json Compare(const std::string& path, int expected_exit) {
    std::string error;
    auto file = records::OpenLocalRecord(path, &error);
    EXPECT_TRUE(file) << error;
    auto server = records::OpenServerRecord(url_, &error);
    EXPECT_TRUE(server) << error;
    if (!file || !server) return {};
    std::ostringstream out;
    EXPECT_EQ(records::VerifyAgainstServer(*file, *server, {out, out, true}), expected_exit) << out.str();
    return nlohmann::json::parse(out.str());
  }
  // The same as a person reads it.
  std::string CompareText(const std::string& path) {
    std::string error;
    auto file = records::OpenLocalRecord(path, &error);
    auto server = records::OpenServerRecord(url_, &error);
    if (!file || !server) return error;
    std::ostringstream out;
    records::VerifyAgainstServer(*file, *server, {out, out, false});
    return out.str();
  }

  std::unique_ptr<record::PgConnection> admin_;
  std::string db_, url_;
  TempDir dir_;
};

// Writes into a fresh bench file the events of `from` up to seq `keep` as they are, then `rest`
// (the events after it, as an attacker changed them) chained on anew with record::Chain: a file
// whose own chain verifies.
void CopyRecord(const std::string& from, const std::string& to, std::int64_t keep,
                const std::function<void(std::vector<record::Event>&)>& rest) {
  sqlite3* source = nullptr;
  ASSERT_EQ(sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const record::EventsRead read = record::ReadAllEvents(source);
  sqlite3_close(source);
  ASSERT_TRUE(read.error.empty()) << read.error;
  {
    record::StoreResult opened;
    ASSERT_TRUE(record::Store::Open(to, opened)) << opened.detail;  // the schema, no events
  }
  std::vector<record::Event> kept, after;
  for (const auto& stored : read.events) (stored.event.seq <= keep ? kept : after).push_back(stored.event);
  rest(after);
  record::ChainTip tip = kept.empty() ? record::ChainTip{} : record::ChainTip{kept.back().seq, kept.back().hash};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(to.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO events(event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
                               " tool_build, operator, type, data, prev_hash, hash, body, chain)"
                               " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                               -1, &insert, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  const auto write = [&](const record::Event& e, const std::string& body) {
    const std::string data = record::Canonical(e.data);
    int i = 1;
    for (const std::string* text : std::initializer_list<const std::string*>{&e.event_id, &e.run_id, &e.station}) {
      sqlite3_bind_text(insert, i++, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(insert, i++, e.seq);
    sqlite3_bind_int64(insert, i++, e.time_ms);
    for (const std::string* text :
         std::initializer_list<const std::string*>{&e.time_zone, &e.tool_version, &e.tool_build, &e.operator_name,
                                                   &e.type, &data, &e.prev_hash, &e.hash, &body, &e.chain}) {
      sqlite3_bind_text(insert, i++, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
  };
  for (const auto& e : kept) write(e, record::CanonicalBody(e));
  for (auto& e : after) {
    const std::string body = record::Chain(e, tip.seq, tip.hash);
    tip = {e.seq, e.hash};
    write(e, body);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

std::vector<std::string> Kinds(const nlohmann::json& report) {
  std::vector<std::string> kinds;
  for (const auto& d : report["server"]["differences"]) kinds.push_back(d["kind"]);
  return kinds;
}

TEST_F(ServerCopy, AFileAndItsUploadAgreeAndEventsNotYetSentArePending) {
  const std::string path = dir_.Path() + "/bench.sqlite";
  const auto written = WriteRuns(path, kLine);
  ASSERT_FALSE(written.empty());
  Upload(path);
  auto report = Compare(path, records::kExitOk);
  EXPECT_EQ(report["server"]["chains"], 1);
  EXPECT_TRUE(report["server"]["differences"].empty()) << report.dump(2);

  // Both stores tell where the chain ends alike.
  std::string error;
  auto file = records::OpenLocalRecord(path, &error);
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(file && server) << error;
  std::vector<records::ChainEndRow> in_file, on_server;
  ASSERT_TRUE(file->ChainEnds({written.front().chain}, {"B"}, &in_file, &error)) << error;
  ASSERT_TRUE(server->ChainEnds({written.front().chain}, {"B"}, &on_server, &error)) << error;
  const auto sorted = [](std::vector<records::ChainEndRow> rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.chain + " " + row.station + " " + std::to_string(row.seq));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted(in_file), sorted(on_server));
  EXPECT_EQ(sorted(in_file).size(), 2u);  // the chain at A and at B

  const auto more = WriteRuns(path, {{"r10", "A", "bob", "Europe/Prague", "S9", "2026-12-16T09:00", {}, {}}});
  ASSERT_EQ(more.size(), 2u);
  report = Compare(path, records::kExitOk);
  ASSERT_EQ(Kinds(report), std::vector<std::string>{"pending"});
  const auto& pending = report["server"]["differences"][0];
  EXPECT_EQ(pending["chain"], written.front().chain);
  EXPECT_EQ(pending["fault"], false);
  EXPECT_EQ(pending["file_seq"], written.back().seq + 2);
  EXPECT_EQ(pending["server_seq"], written.back().seq);
  EXPECT_NE(CompareText(path).find("2 event(s) after seq 33 up to seq 35 are not on the server yet"), std::string::npos)
      << CompareText(path);
}

// The file lost its last events (copied without them into a fresh file, whose own chain and run
// facts verify): only the server's copy tells.
TEST_F(ServerCopy, AFileThatLostItsTailIsNamed) {
  const std::string path = dir_.Path() + "/bench.sqlite", cut = dir_.Path() + "/cut.sqlite";
  const auto written = WriteRuns(path, kLine);
  Upload(path);
  const std::int64_t last = written.back().seq;
  CopyRecord(path, cut, last - 5, [](std::vector<record::Event>& rest) { rest.clear(); });

  std::string error;
  auto alone = records::OpenLocalRecord(cut, &error);
  ASSERT_TRUE(alone) << error;
  std::ostringstream out;
  EXPECT_EQ(records::Verify(*alone, {out, out, true}), records::kExitOk) << out.str();  // no break of its own

  const auto report = Compare(cut, records::kExitBroken);
  ASSERT_EQ(Kinds(report), std::vector<std::string>{"lost_tail"}) << report.dump(2);
  const auto& lost = report["server"]["differences"][0];
  EXPECT_EQ(lost["fault"], true);
  EXPECT_EQ(lost["file_seq"], last - 5);
  EXPECT_EQ(lost["server_seq"], last);
  EXPECT_EQ(lost["stations"], (nlohmann::json{"A", "B"}));
  const std::string text = CompareText(cut);
  EXPECT_NE(text.find("the server holds seq 29 to 33 beyond the file's last event (seq 28): the file lost its tail"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("1 fault(s)"), std::string::npos) << text;
}

// The last events replaced by others, chained on anew so that the file verifies on its own: r9's
// failed handbrake test made a pass.
TEST_F(ServerCopy, ARehashedSuffixIsNamedAsRewritten) {
  const std::string path = dir_.Path() + "/bench.sqlite", forged = dir_.Path() + "/forged.sqlite";
  const auto written = WriteRuns(path, kLine);
  Upload(path);
  const std::int64_t last = written.back().seq;
  bool changed = false;
  CopyRecord(path, forged, last - 2, [&changed](std::vector<record::Event>& rest) {
    for (auto& e : rest) {
      if (e.type == record::kTestResult && e.data["outcome"] == "fail") {
        e.data["outcome"] = "pass";
        e.data.erase("button");
        changed = true;
      }
    }
  });
  ASSERT_TRUE(changed);
  const auto report = Compare(forged, records::kExitBroken);
  EXPECT_TRUE(report["breaks"].empty());  // the forgery is whole in itself
  ASSERT_EQ(Kinds(report), std::vector<std::string>{"rewritten"}) << report.dump(2);
  EXPECT_EQ(report["server"]["differences"][0]["file_seq"], last);
  EXPECT_EQ(report["server"]["differences"][0]["server_seq"], last);

  // Rewritten and shorter: both are said.
  const std::string shorter = dir_.Path() + "/shorter.sqlite";
  CopyRecord(path, shorter, last - 4, [](std::vector<record::Event>& rest) {
    rest.resize(1);
    rest[0].operator_name = "eve";
  });
  EXPECT_EQ(Kinds(Compare(shorter, records::kExitBroken)), (std::vector<std::string>{"rewritten", "lost_tail"}));
  EXPECT_NE(CompareText(shorter).find("at seq 30 the file does not hold the event the server holds: the file was "
                                      "rewritten"),
            std::string::npos)
      << CompareText(shorter);
}

// The bench's file was replaced by a new one (a new chain): the old chain of its station is on
// the server, and the file does not hold it.
TEST_F(ServerCopy, AChainOfTheFilesStationThatTheFileDoesNotHoldIsNamed) {
  const std::string old_file = dir_.Path() + "/old.sqlite", new_file = dir_.Path() + "/new.sqlite";
  std::vector<RunPlan> at_a, at_b;
  for (const auto& run : kLine) (run.station == "A" ? at_a : at_b).push_back(run);
  const auto old_events = WriteRuns(old_file, at_a);
  Upload(old_file);
  const std::string other_bench = dir_.Path() + "/other.sqlite";
  WriteRuns(other_bench, at_b);
  Upload(other_bench);  // station B's chain: not the concern of a file of station A
  const auto new_events =
      WriteRuns(new_file, {{"r20", "A", "ann", "Europe/Prague", "S20", "2026-12-17T08:00", {}, {}}});
  ASSERT_NE(new_events.front().chain, old_events.front().chain);

  const auto report = Compare(new_file, records::kExitBroken);
  ASSERT_EQ(report["server"]["differences"].size(), 2u) << report.dump(2);
  EXPECT_EQ(report["server"]["chains"], 2);
  for (const auto& d : report["server"]["differences"]) {
    if (d["chain"] == old_events.front().chain) {
      EXPECT_EQ(d["kind"], "not_in_file");
      EXPECT_EQ(d["fault"], true);
      EXPECT_EQ(d["server_seq"], old_events.back().seq);
    } else {
      EXPECT_EQ(d["chain"], new_events.front().chain);
      EXPECT_EQ(d["kind"], "pending");
      EXPECT_EQ(d["fault"], false);
    }
  }
  EXPECT_NE(
      CompareText(new_file).find("chain " + old_events.front().chain + " (station A): the server holds it up to seq " +
                                 std::to_string(old_events.back().seq) + " and this file holds none of it"),
      std::string::npos)
      << CompareText(new_file);
}

// verify --server walks every chain the server holds, each by its key, with its station.
TEST_F(ServerCopy, VerifyOnTheServerChecksEveryChain) {
  std::vector<RunPlan> at_a, at_b;
  for (const auto& run : kLine) (run.station == "A" ? at_a : at_b).push_back(run);
  const std::string a = dir_.Path() + "/a.sqlite", b = dir_.Path() + "/b.sqlite";
  const auto written_a = WriteRuns(a, at_a);
  const auto written_b = WriteRuns(b, at_b);
  Upload(a);
  Upload(b);
  std::string error;
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  std::ostringstream out;
  ASSERT_EQ(records::Verify(*server, {out, out, true}), records::kExitOk) << out.str();
  auto report = nlohmann::json::parse(out.str());
  EXPECT_EQ(report["chains"], 2);
  EXPECT_EQ(report["events"], written_a.size() + written_b.size());

  // Someone who owns the database goes round its refusal of changes.
  auto conn = record::PgConnection::Connect(url_, &error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(
      conn->Exec(("ALTER TABLE hbcal.events DISABLE TRIGGER USER;"
                  " UPDATE hbcal.events SET body = replace(body, '\"operator\":\"cid\"', '\"operator\":\"cie\"')"
                  " WHERE chain = '" +
                  written_b.front().chain +
                  "' AND seq = 6;"
                  " ALTER TABLE hbcal.events ENABLE TRIGGER USER;")
                     .c_str(),
                 &error))
      << error;
  std::ostringstream again;
  EXPECT_EQ(records::Verify(*server, {again, again, true}), records::kExitBroken);
  report = nlohmann::json::parse(again.str());
  ASSERT_EQ(report["breaks"].size(), 1u) << again.str();
  EXPECT_EQ(report["breaks"][0]["chain"], written_b.front().chain);
  EXPECT_EQ(report["breaks"][0]["station"], "B");
  EXPECT_EQ(report["breaks"][0]["seq"], 6);
  EXPECT_EQ(report["breaks"][0]["what"], "hash does not match the body");
}

// A server whose schema predates chain ids (version 2) holds only older events, chained per
// station: verify --server reads them as such.
TEST_F(ServerCopy, AServerWithoutTheChainColumnIsReadAsChainsPerStation) {
  std::string error;
  auto conn = record::PgConnection::Connect(url_, &error);
  ASSERT_TRUE(conn) << error;
  ASSERT_TRUE(conn->Exec("DROP SCHEMA hbcal CASCADE", &error)) << error;  // made again at version 2
  ASSERT_TRUE(record::InitServerSchema(*conn, 2).ok);
  std::map<std::string, record::ChainTip> tips;
  int events = 0;
  for (const auto& plan : kLine) {
    for (auto& e : RunEvents(plan)) {
      record::ChainTip& tip = tips[e.station];
      const std::string body = record::Chain(e, tip.seq, tip.hash);
      tip = {e.seq, e.hash};
      ASSERT_TRUE(conn->Exec(
          "INSERT INTO hbcal.events (event_id, run_id, station, seq, time_ms, time_zone,"
          " tool_version, tool_build, operator, type, data, prev_hash, hash, body) VALUES"
          " ($1, $2, $3, $4::bigint, $5::bigint, $6, $7, $8, $9, $10, $11::jsonb, $12, $13, $14)",
          {e.event_id, e.run_id, e.station, std::to_string(e.seq), std::to_string(e.time_ms), e.time_zone,
           e.tool_version, e.tool_build, e.operator_name, e.type, record::Canonical(e.data), e.prev_hash, e.hash, body},
          &error))
          << error;
      ++events;
    }
  }
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  std::ostringstream out;
  ASSERT_EQ(records::Verify(*server, {out, out, true}), records::kExitOk) << out.str();
  const auto report = nlohmann::json::parse(out.str());
  EXPECT_EQ(report["chains"], 2);
  EXPECT_EQ(report["events"], events);
  // Its runs are not kept: the reads by runs say how to bring the schema up to date.
  std::ostringstream list, err;
  EXPECT_EQ(records::ListRuns(*server, {}, {list, err, true}), records::kExitUnreadable);
  EXPECT_NE(err.str().find("init-server"), std::string::npos) << err.str();
}

// What a script sees of hbcal-records verify --against-server.
int RunProgram(const std::string& args) {
  const std::string command = std::string(HBCAL_RECORDS_PROGRAM) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerCopy, TheProgramsExitCodes) {
  const std::string path = dir_.Path() + "/bench.sqlite", cut = dir_.Path() + "/cut.sqlite";
  const auto written = WriteRuns(path, kLine);
  Upload(path);
  CopyRecord(path, cut, written.back().seq - 1, [](std::vector<record::Event>& rest) { rest.clear(); });
  EXPECT_EQ(RunProgram("--records " + path + " verify --against-server '" + url_ + "'"), 0);
  EXPECT_EQ(RunProgram("--records " + cut + " --json verify --against-server '" + url_ + "'"), 1);
  EXPECT_EQ(RunProgram("--server '" + url_ + "' verify"), 0);
}

}  // namespace
