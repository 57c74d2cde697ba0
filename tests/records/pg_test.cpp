// The uploader and the records server against a real PostgreSQL server. scripts/test runs these
// under pg_virtualenv, which starts a throwaway cluster and sets PGHOST, PGPORT, PGUSER and
// PGPASSWORD, and sets HBCAL_TEST_PG=required: then a server that cannot be reached fails them.
// Without HBCAL_TEST_PG they are skipped, so that a developer's own server is never touched.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/store.h"
#include "record/uploader.h"
#include "records/commands.h"
#include "tests/records/line_fixture.h"
#include "tests/records/tcp_forwarder.h"
#include "tests/support/scratch_files.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;  // bounded waits for the uploader thread

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

// A database of its own for each test on the server pg_virtualenv started, dropped after it.
class PgServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("HBCAL_TEST_PG", "") != "required") {
      GTEST_SKIP() << "no PostgreSQL server for this run: scripts/test runs these tests under pg_virtualenv "
                      "with HBCAL_TEST_PG=required";
    }
    std::string error;
    admin_ = record::PgConnection::Connect("postgresql:///postgres", &error);
    ASSERT_TRUE(admin_) << "HBCAL_TEST_PG=required, but the server cannot be reached: " << error;
    static std::atomic<int> counter{0};
    db_ = "hbcal_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(admin_->Exec(("CREATE DATABASE " + db_).c_str(), &error)) << error;
    url_ = "postgresql:///" + db_;
    conn_ = record::PgConnection::Connect(url_, &error);
    ASSERT_TRUE(conn_) << error;
  }
  void TearDown() override {
    conn_.reset();
    std::string error;
    if (admin_ && !db_.empty()) {
      EXPECT_TRUE(admin_->Exec(("DROP DATABASE " + db_ + " WITH (FORCE)").c_str(), &error)) << error;
    }
  }

  void InitSchema() { ASSERT_TRUE(record::InitServerSchema(*conn_).ok); }
  std::string ScalarOnServer(const std::string& sql) {
    std::string error;
    record::PgResult r = conn_->Query(sql.c_str(), {}, &error);
    EXPECT_TRUE(r) << error;
    return r && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }
  int EventsOnServer() { return std::stoi(ScalarOnServer("SELECT count(*) FROM hbcal.events")); }
  // The URL through a forwarder on this machine: the server as the benches' network shows it.
  std::string UrlThrough(const TcpForwarder& forwarder) const {
    return "postgresql://127.0.0.1:" + std::to_string(forwarder.Port()) + "/" + db_;
  }
  static TcpForwarder MakeForwarder() { return TcpForwarder(Env("PGHOST", "localhost"), std::stoi(Env("PGPORT", "5432"))); }

  std::unique_ptr<record::PgConnection> admin_, conn_;
  std::string db_, url_;
  TempDir dir_;
};

record::UploaderOptions Options(const std::string& store, const std::string& url) {
  record::UploaderOptions o;
  o.store_path = store;
  o.server_url = url;
  o.batch_size = 7;  // several batches for the small line
  o.first_backoff = 20ms;
  o.max_backoff = 200ms;
  o.idle_poll = 50ms;
  return o;
}

template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<RunPlan> AtStation(const std::string& station) {
  std::vector<RunPlan> runs;
  for (const auto& run : kLine) {
    if (run.station == station) runs.push_back(run);
  }
  return runs;
}

TEST_F(PgServer, SchemaIsCreatedUpgradedFromAnOlderVersionAndLeftAloneWhenCurrent) {
  const auto at1 = record::InitServerSchema(*conn_, 1);
  ASSERT_TRUE(at1.ok) << at1.error;
  EXPECT_EQ(at1.from_version, 0);
  EXPECT_EQ(at1.to_version, 1);
  std::string error;
  ASSERT_TRUE(conn_->Exec("INSERT INTO hbcal.events (event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
                          " tool_build, operator, type, data, prev_hash, hash, body) VALUES ('e1', 'r', 'A', 1, 0,"
                          " 'UTC', '1.12', 'b', 'o', 'run_ended', '{}', '0', '1', '{}')",
                          &error))
      << error;
  EXPECT_EQ(ScalarOnServer("SELECT to_regclass('hbcal.events_station_seq') IS NULL"), "t");

  const auto up = record::InitServerSchema(*conn_);
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(up.from_version, 1);
  EXPECT_EQ(up.to_version, record::kServerSchemaVersion);
  EXPECT_EQ(ScalarOnServer("SELECT to_regclass('hbcal.events_station_seq') IS NOT NULL"), "t");
  EXPECT_EQ(ScalarOnServer("SELECT event_id FROM hbcal.events"), "e1");  // kept through the upgrade
  EXPECT_EQ(ScalarOnServer("SELECT received_at IS NOT NULL FROM hbcal.events"), "t");

  const auto again = record::InitServerSchema(*conn_);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.from_version, record::kServerSchemaVersion);
  EXPECT_EQ(again.to_version, record::kServerSchemaVersion);

  ASSERT_TRUE(conn_->Exec("UPDATE hbcal.schema_version SET version = 99", &error));
  const auto newer = record::InitServerSchema(*conn_);
  EXPECT_FALSE(newer.ok);
  EXPECT_NE(newer.error.find("newer"), std::string::npos) << newer.error;
}

TEST_F(PgServer, TwoInitsAtOnceBothSucceedWithOneSchema) {
  std::string error;
  auto other = record::PgConnection::Connect(url_, &error);
  ASSERT_TRUE(other) << error;
  record::ServerSchemaResult a, b;
  std::thread t([&] { a = record::InitServerSchema(*other); });
  b = record::InitServerSchema(*conn_);
  t.join();
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(b.ok) << b.error;
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.schema_version"), "1");
}

TEST_F(PgServer, TheGrantedRoleMayInsertAndReadOnly) {
  InitSchema();
  const std::string role = db_ + "_bench";
  std::string error;
  const std::string grants = record::ServerGrants(*conn_, role);
  ASSERT_TRUE(conn_->Exec(grants.c_str(), &error)) << error << "\n" << grants;
  ASSERT_TRUE(conn_->Exec(("SET ROLE " + role).c_str(), &error)) << error;
  const char* insert =
      "INSERT INTO hbcal.events (event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build,"
      " operator, type, data, prev_hash, hash, body) VALUES ('e1', 'r', 'A', 1, 0, 'UTC', '1.12', 'b', 'o',"
      " 'run_ended', '{}', '0', '1', '{}') ON CONFLICT (event_id) DO NOTHING";
  EXPECT_TRUE(conn_->Exec(insert, &error)) << error;
  EXPECT_TRUE(conn_->Exec(insert, &error)) << error;  // the uploader's resend
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.events"), "1");
  EXPECT_FALSE(conn_->Exec("UPDATE hbcal.events SET operator = 'x'", &error));
  EXPECT_FALSE(conn_->Exec("DELETE FROM hbcal.events", &error));
  EXPECT_FALSE(conn_->Exec("TRUNCATE hbcal.events", &error));
  EXPECT_FALSE(conn_->Exec("DROP TABLE hbcal.events", &error));
  ASSERT_TRUE(conn_->Exec("RESET ROLE", &error)) << error;
  conn_->Exec(("DROP OWNED BY " + role + "; DROP ROLE " + role).c_str(), &error);
}

TEST_F(PgServer, AnAddressWithAPasswordIsRefusedBeforeConnecting) {
  std::string error;
  EXPECT_FALSE(record::PgConnection::Connect("postgresql://bench:secret@127.0.0.1/" + db_, &error));
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  EXPECT_FALSE(record::PgConnection::Connect("postgresql:///" + db_ + "?password=secret", &error));
}

TEST_F(PgServer, ServerDownThenUpEachEventArrivesOnce) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  const auto written = WriteRuns(store, kLine);
  ASSERT_FALSE(written.empty());
  TcpForwarder server = MakeForwarder();  // closed: the server is down
  record::Uploader uploader(Options(store, UrlThrough(server)));
  uploader.Start();
  ASSERT_TRUE(WaitUntil([&] { return !record::ReadStoreStatus(store).lastError.empty(); }));
  EXPECT_EQ(EventsOnServer(), 0);
  EXPECT_EQ(record::ReadStoreStatus(store).pending, static_cast<std::int64_t>(written.size()));

  server.Open();
  ASSERT_TRUE(WaitUntil([&] { return record::ReadStoreStatus(store).pending == 0; }));
  uploader.Stop();
  EXPECT_EQ(EventsOnServer(), static_cast<int>(written.size()));
  EXPECT_EQ(ScalarOnServer("SELECT count(DISTINCT event_id) FROM hbcal.events WHERE received_at IS NOT NULL"),
            std::to_string(written.size()));
  EXPECT_GT(record::ReadStoreStatus(store).lastUploadMs, 0);
}

TEST_F(PgServer, AConnectionCutAfterTheCommitAndBeforeTheMarkSendsNothingTwice) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  const auto written = WriteRuns(store, kLine);
  TcpForwarder server = MakeForwarder();
  server.Open();
  auto options = Options(store, UrlThrough(server));
  int commits = 0;
  options.after_server_commit = [&] {
    if (++commits != 2) return true;
    server.CutAll();  // the second batch is on the server; its acknowledgement never gets home
    return false;
  };
  record::Uploader uploader(options);
  const auto first = uploader.UploadPending();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(EventsOnServer(), 2 * options.batch_size);
  EXPECT_EQ(record::ReadStoreStatus(store).pending, static_cast<std::int64_t>(written.size()) - options.batch_size);

  const auto second = uploader.UploadPending();
  EXPECT_TRUE(second.ok) << second.error;
  EXPECT_EQ(record::ReadStoreStatus(store).pending, 0);
  EXPECT_EQ(EventsOnServer(), static_cast<int>(written.size()));
}

TEST_F(PgServer, TwoBenchesAndASyncUploadAtOnce) {
  InitSchema();
  const std::string a = dir_.Path() + "/a.sqlite", b = dir_.Path() + "/b.sqlite";
  const auto written_a = WriteRuns(a, AtStation("A"));
  const auto written_b = WriteRuns(b, AtStation("B"));
  ASSERT_FALSE(written_a.empty());
  ASSERT_FALSE(written_b.empty());
  record::Uploader bench_a(Options(a, url_)), bench_b(Options(b, url_));
  bench_a.Start();
  bench_b.Start();
  record::Uploader sync_a(Options(a, url_));  // hbcal-records sync on bench A meanwhile
  const auto pass = sync_a.UploadPending();
  EXPECT_TRUE(pass.ok) << pass.error;
  ASSERT_TRUE(WaitUntil([&] {
    return record::ReadStoreStatus(a).pending == 0 && record::ReadStoreStatus(b).pending == 0;
  }));
  bench_a.Stop();
  bench_b.Stop();
  EXPECT_EQ(EventsOnServer(), static_cast<int>(written_a.size() + written_b.size()));
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM (SELECT station, seq FROM hbcal.events GROUP BY station, seq"
                           " HAVING count(*) > 1) AS twice"),
            "0");
}

// Every reading command, run on the bench's file and on the server after an upload.
TEST_F(PgServer, TheServerAndTheFileGiveTheSameAnswers) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  WriteRuns(store, AtStation("A"));
  const std::string other = dir_.Path() + "/other.sqlite";
  WriteRuns(other, AtStation("B"));
  record::Uploader up_a(Options(store, url_)), up_b(Options(other, url_));
  ASSERT_TRUE(up_a.UploadPending().ok);
  ASSERT_TRUE(up_b.UploadPending().ok);
  // The file that holds both stations: B's events copied in as they are.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    const std::string attach = "ATTACH '" + other + "' AS other; INSERT INTO events SELECT * FROM other.events;";
    EXPECT_EQ(sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string error;
  auto local = records::OpenLocalRecord(store, &error);
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(local && server) << error;
  using Command = std::function<int(records::RecordSource&, std::ostream&)>;
  const std::vector<std::pair<const char*, Command>> commands = {
      {"list", [](auto& s, auto& out) { return records::ListRuns(s, {}, {out, out, true}); }},
      {"history", [](auto& s, auto& out) { return records::History(s, "S2", {out, out, true}); }},
      {"yield day", [](auto& s, auto& out) { return records::Yield(s, records::YieldGroup::kDay, {out, out, true}); }},
      {"yield operator",
       [](auto& s, auto& out) { return records::Yield(s, records::YieldGroup::kOperator, {out, out, false}); }},
      {"export csv", [](auto& s, auto& out) { return records::ExportCsv(s, out, out); }},
      {"export jsonl", [](auto& s, auto& out) { return records::ExportJsonLines(s, out, out); }},
      {"verify", [](auto& s, auto& out) { return records::Verify(s, {out, out, true}); }},
  };
  for (const auto& [name, run] : commands) {
    SCOPED_TRACE(name);
    std::ostringstream from_file, from_server;
    EXPECT_EQ(run(*local, from_file), records::kExitOk) << from_file.str();
    EXPECT_EQ(run(*server, from_server), records::kExitOk) << from_server.str();
    EXPECT_EQ(from_file.str(), from_server.str());
    EXPECT_GT(from_file.str().size(), 20u);
  }
}

TEST_F(PgServer, VerifyOnTheServerNamesAChangedEvent) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  WriteRuns(store, kLine);
  record::Uploader uploader(Options(store, url_));
  ASSERT_TRUE(uploader.UploadPending().ok);
  std::string error;
  ASSERT_TRUE(conn_->Exec("UPDATE hbcal.events SET body = replace(body, '\"operator\":\"cid\"', '\"operator\":\"cie\"')"
                          " WHERE station = 'B' AND seq = 6",
                          &error))
      << error;
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  std::ostringstream out;
  EXPECT_EQ(records::Verify(*server, {out, out, true}), records::kExitBroken);
  const auto report = nlohmann::json::parse(out.str());
  ASSERT_EQ(report["breaks"].size(), 1u) << out.str();
  EXPECT_EQ(report["breaks"][0]["station"], "B");
  EXPECT_EQ(report["breaks"][0]["seq"], 6);
  EXPECT_EQ(report["breaks"][0]["what"], "hash does not match the body");
}

}  // namespace
