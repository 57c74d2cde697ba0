// The uploader and the records server against a real PostgreSQL server. scripts/test runs these
// under pg_virtualenv, which starts a throwaway cluster and sets PGHOST, PGPORT, PGUSER and
// PGPASSWORD, and sets HBCAL_TEST_PG=required: then a server that cannot be reached fails them.
// Without HBCAL_TEST_PG they are skipped, so that a developer's own server is never touched.
//
// The throwaway server listens on TCP without TLS, so the addresses here write out
// sslmode=disable: without it hbcal asks for verified TLS (one test shows that it then fails).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/run_facts.h"
#include "record/store.h"
#include "record/uploader.h"
#include "records/commands.h"
#include "tests/records/bulk_record.h"
#include "tests/records/line_fixture.h"
#include "tests/records/tcp_forwarder.h"
#include "tests/support/scratch_files.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;  // bounded waits for the uploader thread
constexpr auto kStopBound = 1s;   // Stop returns within this, whatever the server does
constexpr int kBacklog = 100'000;
constexpr const char* kNoTls = "sslmode=disable";  // the throwaway server has no TLS

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

// A database of its own for each test on the server pg_virtualenv started, dropped after it,
// with the roles the test made.
class PgServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("HBCAL_TEST_PG", "") != "required") {
      GTEST_SKIP() << "no PostgreSQL server for this run: scripts/test runs these tests under pg_virtualenv "
                      "with HBCAL_TEST_PG=required";
    }
    std::string error;
    admin_ = record::PgConnection::Connect(std::string("postgresql:///postgres?") + kNoTls, &error);
    ASSERT_TRUE(admin_) << "HBCAL_TEST_PG=required, but the server cannot be reached: " << error;
    static std::atomic<int> counter{0};
    db_ = "hbcal_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(admin_->Exec(("CREATE DATABASE " + db_).c_str(), &error)) << error;
    url_ = "postgresql:///" + db_ + "?" + kNoTls;
    conn_ = record::PgConnection::Connect(url_, &error);
    ASSERT_TRUE(conn_) << error;
  }
  void TearDown() override {
    conn_.reset();
    std::string error;
    if (admin_ && !db_.empty()) {
      EXPECT_TRUE(admin_->Exec(("DROP DATABASE " + db_ + " WITH (FORCE)").c_str(), &error)) << error;
      for (const auto& role : roles_) {
        EXPECT_TRUE(admin_->Exec(("DROP ROLE IF EXISTS " + role).c_str(), &error)) << error;
      }
    }
  }

  void InitSchema() { ASSERT_TRUE(record::InitServerSchema(*conn_).ok); }
  void Exec(const std::string& sql) {
    std::string error;
    EXPECT_TRUE(conn_->Exec(sql.c_str(), &error)) << error << "\n" << sql;
  }
  std::string ScalarOnServer(const std::string& sql) {
    std::string error;
    record::PgResult r = conn_->Query(sql.c_str(), {}, &error);
    EXPECT_TRUE(r) << error;
    return r && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }
  int EventsOnServer() { return std::stoi(ScalarOnServer("SELECT count(*) FROM hbcal.events")); }
  // The URL through a forwarder on this machine: the server as the benches' network shows it.
  std::string UrlThrough(const TcpForwarder& forwarder) const {
    return "postgresql://127.0.0.1:" + std::to_string(forwarder.Port()) + "/" + db_ + "?" + kNoTls;
  }
  static TcpForwarder MakeForwarder() {
    return TcpForwarder(Env("PGHOST", "localhost"), std::stoi(Env("PGPORT", "5432")));
  }
  // A role of this test, dropped after it (roles belong to the whole cluster).
  std::string Role(const std::string& suffix) {
    roles_.push_back(db_ + "_" + suffix);
    return roles_.back();
  }
  // The URL that works as `role` from the start of the session, as a bench's login would.
  std::string UrlAs(const std::string& role) const { return url_ + "&options=-c%20role%3D" + role; }
  // The events marked uploaded in the bench's file that the server does not hold.
  int MarkedButNotOnServer(const std::string& store) {
    sqlite3* db = nullptr;
    std::string ids = "{";
    EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT event_id FROM uploads", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      ids += (ids.size() > 1 ? "," : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::string error;
    record::PgResult r = conn_->Query(
        "SELECT count(*) FROM unnest($1::text[]) AS id WHERE NOT EXISTS (SELECT 1 FROM hbcal.events e"
        " WHERE e.event_id = id)",
        {ids + "}"}, &error);
    EXPECT_TRUE(r) << error;
    return r ? std::stoi(PQgetvalue(r.get(), 0, 0)) : -1;
  }

  std::unique_ptr<record::PgConnection> admin_, conn_;
  std::string db_, url_;
  std::vector<std::string> roles_;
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

// Stops the uploader on a thread of its own; true when Stop returned within kStopBound. When it
// did not, `unblock` frees what holds it, so that the test ends and says so.
bool StopsInTime(record::Uploader& uploader, const std::function<void()>& unblock) {
  auto stopped = std::async(std::launch::async, [&] { uploader.Stop(); });
  const bool inTime = stopped.wait_for(kStopBound) == std::future_status::ready;
  if (!inTime) unblock();
  stopped.get();
  return inTime;
}

std::vector<RunPlan> AtStation(const std::string& station) {
  std::vector<RunPlan> runs;
  for (const auto& run : kLine) {
    if (run.station == station) runs.push_back(run);
  }
  return runs;
}

// The statement the uploader sends, for one event, as the server's owner sends it here.
constexpr const char* kInsertOne =
    "INSERT INTO hbcal.events (event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build,"
    " operator, type, data, prev_hash, hash, body, chain) VALUES ($1, $1, $2, $3, 0, 'UTC', '1.12', 'b', 'o',"
    " 'run_ended', '{}', $4, $5, $6, $7) ON CONFLICT (event_id) DO NOTHING";

struct ServerEvent {
  std::string id, station, chain, prev_hash, hash, body;
  std::int64_t seq = 0;
};

// An event of `chain` chained after (seq - 1, prev) as a bench chains it.
ServerEvent Chained(const std::string& chain, std::int64_t seq, const std::string& prev,
                    const std::string& operatorName = "o") {
  record::Event e;
  e.event_id = record::NewUuidV7(1'800'000'000'000 + seq);
  e.run_id = "r";
  e.station = "S";
  e.operator_name = operatorName;
  e.type = record::kRunEnded;
  e.chain = chain;
  const std::string body = record::Chain(e, seq - 1, prev);
  return {e.event_id, e.station, chain, e.prev_hash, e.hash, body, e.seq};
}

TEST_F(PgServer, SchemaIsCreatedUpgradedFromAnOlderVersionAndLeftAloneWhenCurrent) {
  const auto at1 = record::InitServerSchema(*conn_, 1);
  ASSERT_TRUE(at1.ok) << at1.error;
  EXPECT_EQ(at1.from_version, 0);
  EXPECT_EQ(at1.to_version, 1);
  std::string error;
  ASSERT_TRUE(
      conn_->Exec("INSERT INTO hbcal.events (event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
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
  EXPECT_EQ(ScalarOnServer("SELECT chain = '' FROM hbcal.events"), "t");               // an older event: no chain
  EXPECT_EQ(ScalarOnServer("SELECT run_id || ' ' || events FROM hbcal.runs"), "r 1");  // its run, made from it
  // The station's order in bytes, as the readers walk it, whatever the database's collation.
  EXPECT_NE(
      ScalarOnServer("SELECT indexdef FROM pg_indexes WHERE indexname = 'events_station_seq'").find("COLLATE \"C\""),
      std::string::npos);
  // The walk in chain order is read from its index.
  Exec("SET enable_seqscan = off");
  Exec("SET enable_sort = off");
  EXPECT_NE(ScalarOnServer("EXPLAIN SELECT event_id FROM hbcal.events ORDER BY chain COLLATE \"C\","
                           " (CASE WHEN chain = '' THEN station END) COLLATE \"C\", seq")
                .find("events_chain_order"),
            std::string::npos);
  Exec("RESET enable_seqscan");
  Exec("RESET enable_sort");

  const auto again = record::InitServerSchema(*conn_);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.from_version, record::kServerSchemaVersion);
  EXPECT_EQ(again.to_version, record::kServerSchemaVersion);

  ASSERT_TRUE(conn_->Exec("UPDATE hbcal.schema_version SET version = 99", &error)) << error;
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

// Two benches' uploads bring runs of one unit at once: the second to place the unit's runs waits
// for the first to commit and then sees its run, so the earlier run is the unit's first and the
// unit has passed on both, whichever committed first.
TEST_F(PgServer, TwoTransactionsPlacingOneUnitsRunsAtOnceSeeEachOthersRuns) {
  InitSchema();
  std::string error;
  auto other = record::PgConnection::Connect(url_, &error);
  ASSERT_TRUE(other) << error;
  const auto run = [](const std::string& id, const std::string& started, const std::string& outcome) {
    return "INSERT INTO hbcal.runs (run_id, chain, station, operator, time_zone, tool_version, first_seq,"
           " started_ms, ended_ms, events, serial_read, last_test, last_outcome) VALUES ('" +
           id + "', 'c', 'S', 'o', 'UTC', '1', 1, " + started + ", " + started + ", 1, 'U1', 'handbrake', '" + outcome +
           "')";
  };
  Exec("BEGIN");
  Exec(run("later", "2000", "pass"));  // holds the unit's lock until its commit
  bool placed = false;
  std::string other_error;
  std::thread earlier(
      [&] { placed = other->Exec(("BEGIN; " + run("earlier", "1000", "fail") + "; COMMIT").c_str(), &other_error); });
  bool waits = false;
  for (int i = 0; i < 200 && !waits; ++i) {
    record::PgResult r = admin_->Query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'", {db_}, &error);
    waits = r && std::string(PQgetvalue(r.get(), 0, 0)) != "0";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(waits) << "the second transaction never waited for the unit";
  Exec("COMMIT");
  earlier.join();
  ASSERT_TRUE(placed) << other_error;
  EXPECT_EQ(ScalarOnServer("SELECT string_agg(run_id || ' ' || unit_first || ' ' || unit_passed, ', ' ORDER BY"
                           " run_id) FROM hbcal.runs"),
            "earlier true true, later false true");
  EXPECT_EQ(ScalarOnServer(record::UnitPlacesDifferSql()), "");
}

// Each row is inserted in turn, as the uploader inserts; what it refuses and why.
TEST_F(PgServer, TheServerChecksEachInsertAgainstItsChain) {
  InitSchema();
  const std::string c = "0190f5a3-0000-7000-8000-00000000c001";
  const ServerEvent e1 = Chained(c, 1, record::kNoPreviousHash);
  const ServerEvent e2 = Chained(c, 2, e1.hash);
  const ServerEvent e3 = Chained(c, 3, e2.hash);
  ServerEvent e2Forged = Chained(c, 2, e1.hash, "mallory");  // another body under e2's id
  e2Forged.id = e2.id;
  ServerEvent notAfterE1 = Chained(c, 2, record::ChainHash(record::kNoPreviousHash, "elsewhere"));
  ServerEvent e3Twin = Chained(c, 3, e2.hash, "twin");  // another event at e3's place
  ServerEvent badFirst = Chained("0190f5a3-0000-7000-8000-00000000c002", 1, e1.hash);
  ServerEvent badHash = Chained(c, 4, e3.hash);
  badHash.hash = record::ChainHash(e3.hash, "another body");
  ServerEvent notHex = Chained(c, 4, e3.hash);
  notHex.prev_hash = "xyz";
  const ServerEvent e5 = Chained(c, 5, record::ChainHash(record::kNoPreviousHash, "a seq 4 not sent yet"));
  const ServerEvent e4 = Chained(c, 4, e3.hash);             // on e3, but e5 on the server follows another seq 4
  ServerEvent older{"older-1", "S", "", "0", "1", "{}", 7};  // chain '': the station's rules, as before
  ServerEvent olderTwin{"older-2", "S", "", "5", "6", "{}", 7};

  struct Row {
    const char* name;
    const ServerEvent* event;
    const char* refusal;  // "" when it is taken (or passed over as sent before)
  };
  const std::vector<Row> rows = {
      {"first", &e1, ""},
      {"the same event again", &e1, ""},
      {"not after its predecessor", &notAfterE1, "breaks the chain: its prev_hash is not the hash of seq 1"},
      {"after a gap", &e3, ""},
      {"into the gap", &e2, ""},
      {"another hash under a known id", &e2Forged, "already on the server with a different hash"},
      {"another event at a taken place", &e3Twin, "already on the server as another event"},
      {"a first event not on zeros", &badFirst, "is not 64 zeros"},
      {"a hash that is not of its body", &badHash, "hash does not match prev_hash and the body"},
      {"a prev_hash that is no hash", &notHex, "not 64 lowercase hex digits"},
      {"ahead of a missing one", &e5, ""},
      {"the missing one, which e5 does not follow", &e4, "seq 5 on the server follows another event"},
      {"an older event", &older, ""},
      {"an older event at the same station and seq", &olderTwin, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ServerEvent& e = *row.event;
    std::string error;
    const bool taken =
        conn_->Exec(kInsertOne, {e.id, e.station, std::to_string(e.seq), e.prev_hash, e.hash, e.body, e.chain}, &error);
    if (std::string_view(row.refusal).empty()) {
      EXPECT_TRUE(taken) << error;
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
      EXPECT_TRUE(record::RefusedForTheEvent(conn_->LastSqlState())) << conn_->LastSqlState();
    }
  }
  EXPECT_EQ(EventsOnServer(), 6);
  EXPECT_EQ(ScalarOnServer("SELECT operator FROM hbcal.events WHERE event_id = '" + e2.id + "'"), "o");
}

TEST_F(PgServer, EventsAndSetAsideEventsCannotBeChangedOrRemovedEvenByTheOwner) {
  InitSchema();
  const ServerEvent e1 = Chained("0190f5a3-0000-7000-8000-00000000c003", 1, record::kNoPreviousHash);
  std::string error;
  ASSERT_TRUE(conn_->Exec(kInsertOne, {e1.id, "S", "1", e1.prev_hash, e1.hash, e1.body, e1.chain}, &error)) << error;
  Exec(
      "INSERT INTO hbcal.set_aside SELECT event_id, run_id, station, seq::text, time_ms::text, time_zone, tool_version,"
      " tool_build, operator, type, data::text, prev_hash, hash, body, chain, 'a reason', 3, '1.12' FROM hbcal.events");
  const std::vector<std::pair<std::string, const char*>> tables = {
      {"hbcal.events", "append-only"}, {"hbcal.set_aside", "append-only"}, {"hbcal.runs", "kept from the events"}};
  for (const auto& [table, refusal] : tables) {
    for (const std::string& sql :
         {"UPDATE " + table + " SET operator = 'x'", "DELETE FROM " + table, "TRUNCATE " + table}) {
      EXPECT_FALSE(conn_->Exec(sql.c_str(), &error)) << sql;
      EXPECT_NE(error.find(refusal), std::string::npos) << error;
    }
  }
  // Nor is a run's place among its unit's runs, which only the runs' own trigger sets.
  EXPECT_FALSE(conn_->Exec("UPDATE hbcal.runs SET unit_first = true, unit_passed = true", &error));
  EXPECT_NE(error.find("kept from the events"), std::string::npos) << error;
  EXPECT_EQ(EventsOnServer(), 1);
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.set_aside"), "1");
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.runs"), "1");
}

TEST_F(PgServer, BenchRolesInsertAndReadTheirOwnStationOnlyAndTheReaderOnlyReads) {
  InitSchema();
  const std::string reader = Role("reader"), a = Role("a"), b = Role("b");
  const std::vector<record::BenchRole> benches = {{"A", a, true}, {"B", b, true}};
  ASSERT_EQ(record::CheckServerRoles(reader, benches), "");
  const std::string grants = record::ServerGrants(*conn_, reader, benches);
  std::string error;
  ASSERT_TRUE(record::ApplyServerGrants(*conn_, grants, &error)) << error << "\n" << grants;
  ASSERT_TRUE(record::ApplyServerGrants(*conn_, grants, &error)) << error;  // again: changes nothing
  ASSERT_TRUE(conn_->Exec(grants.c_str(), &error)) << error;                // the printed SQL as it is
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.bench_roles"), "2");

  const auto insert = [](record::PgConnection& as, const std::string& id, const std::string& station) {
    std::string why;
    return as.Exec(kInsertOne, {id, station, "1", "0", "1", "{}", ""}, &why);
  };
  ASSERT_TRUE(insert(*conn_, "owner-b", "B"));  // the owner is not held by the policies

  auto asA = record::PgConnection::Connect(UrlAs(a), &error);
  ASSERT_TRUE(asA) << error;
  EXPECT_TRUE(insert(*asA, "a-1", "A"));
  EXPECT_TRUE(insert(*asA, "a-1", "A"));  // the uploader's resend
  EXPECT_FALSE(insert(*asA, "a-2", "B"));
  EXPECT_EQ(asA->LastSqlState(), "42501");
  EXPECT_FALSE(record::RefusedForTheEvent(asA->LastSqlState()));  // the role's, not the event's: never set aside
  record::PgResult seen =
      asA->Query("SELECT string_agg(event_id, ',' ORDER BY event_id) FROM hbcal.events", {}, &error);
  ASSERT_TRUE(seen) << error;
  EXPECT_STREQ(PQgetvalue(seen.get(), 0, 0), "a-1");  // not B's
  record::PgResult runs = asA->Query("SELECT string_agg(run_id, ',') FROM hbcal.runs", {}, &error);
  ASSERT_TRUE(runs) << error;
  EXPECT_STREQ(PQgetvalue(runs.get(), 0, 0), "a-1");  // its own runs only, folded though it may not write them
  EXPECT_FALSE(asA->Exec("INSERT INTO hbcal.runs (run_id) VALUES ('x')", &error));
  for (const char* change : {"UPDATE hbcal.events SET operator = 'x'", "DELETE FROM hbcal.events",
                             "TRUNCATE hbcal.events", "UPDATE hbcal.set_aside SET reason = 'x'"}) {
    EXPECT_FALSE(asA->Exec(change, &error)) << change;
  }
  const char* setAside =
      "INSERT INTO hbcal.set_aside VALUES ($1, 'r', $2, '1', '0', 'UTC', '1.12', 'b', 'o', 'run_ended', '{}', '0',"
      " '1', '{}', '', 'why', 3, '1.12')";
  EXPECT_TRUE(asA->Exec(setAside, {"a-3", "A"}, &error)) << error;
  EXPECT_FALSE(asA->Exec(setAside, {"a-4", "B"}, &error));

  auto asReader = record::PgConnection::Connect(UrlAs(reader), &error);
  ASSERT_TRUE(asReader) << error;
  EXPECT_FALSE(insert(*asReader, "r-1", "A"));
  EXPECT_FALSE(asReader->Exec(setAside, {"r-2", "A"}, &error));
  EXPECT_FALSE(asReader->Exec("DELETE FROM hbcal.events", &error));
  record::PgResult all =
      asReader->Query("SELECT (SELECT count(*) FROM hbcal.events) || ' ' || count(*) FROM hbcal.runs", {}, &error);
  ASSERT_TRUE(all) << error;
  EXPECT_STREQ(PQgetvalue(all.get(), 0, 0), "2 2");
  EXPECT_EQ(EventsOnServer(), 2);
}

TEST_F(PgServer, InitServerWithoutTheRightsSaysTheDatabasesOwnerMustRunIt) {
  const std::string nobody = Role("nobody");
  Exec("CREATE ROLE " + nobody);
  std::string error;
  auto asNobody = record::PgConnection::Connect(UrlAs(nobody), &error);
  ASSERT_TRUE(asNobody) << error;
  const auto result = record::InitServerSchema(*asNobody);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("init-server must be run by the database's owner"), std::string::npos) << result.error;

  InitSchema();
  const std::string grants = record::ServerGrants(*asNobody, Role("reader"), {});
  EXPECT_FALSE(record::ApplyServerGrants(*asNobody, grants, &error));
  EXPECT_NE(error.find("database's owner"), std::string::npos) << error;
}

TEST_F(PgServer, AnAddressWithASecretIsRefusedBeforeConnecting) {
  std::string error;
  for (const std::string& url : {"postgresql://bench:secret@127.0.0.1/" + db_, url_ + "&password=secret",
                                 url_ + "&%70assword=secret", url_ + "&sslpassword=secret"}) {
    EXPECT_FALSE(record::PgConnection::Connect(url, &error)) << url;
    EXPECT_NE(error.find("keep it in ~/.pgpass"), std::string::npos) << error;
  }
}

TEST_F(PgServer, AnAddressOverTcpWithoutSslmodeFailsForWantOfTlsInsteadOfGoingPlain) {
  // What the process is given decides too: none here, as on a bench that configured nothing.
  const std::string savedMode = Env("PGSSLMODE", "");
  unsetenv("PGSSLMODE");
  TcpForwarder server = MakeForwarder();
  server.Open();
  const std::string tcp = "postgresql://127.0.0.1:" + std::to_string(server.Port()) + "/" + db_;
  std::string error;
  EXPECT_FALSE(record::PgConnection::Connect(tcp, &error));
  EXPECT_NE(error.find("SSL"), std::string::npos) << error;
  EXPECT_NE(error.find("sslmode"), std::string::npos) << error;  // and says how to choose less

  const std::string store = dir_.Path() + "/bench.sqlite";
  ASSERT_FALSE(WriteRuns(store, AtStation("A")).empty());
  record::Uploader uploader(Options(store, tcp));
  const auto pass = uploader.UploadPending();
  EXPECT_FALSE(pass.ok);
  EXPECT_NE(pass.error.find("SSL"), std::string::npos) << pass.error;

  EXPECT_TRUE(record::PgConnection::Connect(tcp + "?sslmode=disable", &error)) << error;  // written out: taken
  if (!savedMode.empty()) setenv("PGSSLMODE", savedMode.c_str(), 1);
}

TEST_F(PgServer, ServerDownThenUpEachEventArrivesOnceAndTheErrorIsCleared) {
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
  const std::int64_t errorAt = record::ReadStoreStatus(store).lastErrorMs;
  EXPECT_GT(errorAt, 0);

  server.Open();
  ASSERT_TRUE(WaitUntil([&] { return record::ReadStoreStatus(store).pending == 0; }));
  uploader.Stop();
  EXPECT_EQ(EventsOnServer(), static_cast<int>(written.size()));
  EXPECT_EQ(ScalarOnServer("SELECT count(DISTINCT event_id) FROM hbcal.events WHERE received_at IS NOT NULL"),
            std::to_string(written.size()));
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.events WHERE chain = ''"), "0");  // the chain went along
  // Each run's row folded from its events, several of one run in one batch.
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.runs"), std::to_string(kLine.size()));
  EXPECT_EQ(ScalarOnServer(record::RunsDifferSql(record::Dialect::kPostgres, "hbcal.events", "hbcal.runs")), "");
  const record::StoreStatus after = record::ReadStoreStatus(store);
  EXPECT_GT(after.lastUploadMs, 0);
  EXPECT_EQ(after.lastError, "");         // the pass that ended well cleared it
  EXPECT_GE(after.lastErrorMs, errorAt);  // and the time of the last error stays
}

TEST_F(PgServer, AServerWithAnOlderSchemaIsToldToBeUpgradedNotSentTo) {
  ASSERT_TRUE(record::InitServerSchema(*conn_, 2).ok);
  const std::string store = dir_.Path() + "/bench.sqlite";
  ASSERT_FALSE(WriteRuns(store, AtStation("A")).empty());
  record::Uploader uploader(Options(store, url_));
  const auto pass = uploader.UploadPending();
  EXPECT_FALSE(pass.ok);
  EXPECT_NE(pass.error.find("run hbcal-records init-server"), std::string::npos) << pass.error;
  EXPECT_EQ(record::ReadStoreStatus(store).lastError, pass.error);
  EXPECT_EQ(EventsOnServer(), 0);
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
  EXPECT_EQ(second.set_aside, 0);  // the batch sent again is no refusal
  EXPECT_EQ(record::ReadStoreStatus(store).pending, 0);
  EXPECT_EQ(EventsOnServer(), static_cast<int>(written.size()));
}

TEST_F(PgServer, AConnectionLostWhileIdleIsMadeAgainInTheSamePass) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  const auto first = WriteRuns(store, AtStation("A"));
  TcpForwarder server = MakeForwarder();
  server.Open();
  record::Uploader uploader(Options(store, UrlThrough(server)));
  ASSERT_TRUE(uploader.UploadPending().ok);
  server.CutAll();  // the server restarted while the uploader waited for new events
  const auto more = WriteRuns(store, AtStation("B"));
  const auto pass = uploader.UploadPending();
  EXPECT_TRUE(pass.ok) << pass.error;
  EXPECT_EQ(EventsOnServer(), static_cast<int>(first.size() + more.size()));
  EXPECT_EQ(record::ReadStoreStatus(store).lastError, "");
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
  ASSERT_TRUE(
      WaitUntil([&] { return record::ReadStoreStatus(a).pending == 0 && record::ReadStoreStatus(b).pending == 0; }));
  bench_a.Stop();
  bench_b.Stop();
  EXPECT_EQ(EventsOnServer(), static_cast<int>(written_a.size() + written_b.size()));
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM (SELECT chain, seq FROM hbcal.events GROUP BY chain, seq"
                           " HAVING count(*) > 1) AS twice"),
            "0");
  EXPECT_EQ(record::ReadStoreStatus(a).setAside, 0);
}

TEST_F(PgServer, StopReturnsWithinASecondFromAServerThatTakesTheConnectionAndNeverAnswers) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  const auto written = WriteRuns(store, kLine);
  TcpForwarder server = MakeForwarder();
  server.BlackHole();
  record::Uploader uploader(Options(store, UrlThrough(server)));
  uploader.Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() > 0; }));
  std::this_thread::sleep_for(300ms);  // waiting for the server's first word
  EXPECT_TRUE(StopsInTime(uploader, [&] { server.Close(); }));
  EXPECT_EQ(record::ReadStoreStatus(store).pending, static_cast<std::int64_t>(written.size()));
  EXPECT_EQ(EventsOnServer(), 0);
}

TEST_F(PgServer, StopReturnsWithinASecondWhenTheServerGoesSilentMidUploadAndNothingIsLost) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  ASSERT_EQ(BulkWrite(store, {.count = kBacklog / 5}).size(), static_cast<std::size_t>(kBacklog / 5));
  TcpForwarder server = MakeForwarder();
  server.Open();
  auto options = Options(store, UrlThrough(server));
  options.batch_size = 500;
  record::Uploader uploader(options);
  uploader.Start();
  ASSERT_TRUE(WaitUntil([&] { return EventsOnServer() > 0; }));
  server.BlackHole();  // dead without a reset: no answer, no error, the connection stays up
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(StopsInTime(uploader, [&] { server.Close(); }));
  EXPECT_EQ(MarkedButNotOnServer(store), 0);
  EXPECT_GT(record::ReadStoreStatus(store).pending, 0);
}

TEST_F(PgServer, StopReturnsWithinASecondThroughABacklogAndWhatIsNotSentStaysPending) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  ASSERT_EQ(BulkWrite(store, {.count = kBacklog}).size(), static_cast<std::size_t>(kBacklog));
  auto options = Options(store, url_);
  options.batch_size = 500;
  record::Uploader uploader(options);
  uploader.Start();
  ASSERT_TRUE(WaitUntil([&] { return record::ReadStoreStatus(store).pending < kBacklog; }));
  EXPECT_TRUE(StopsInTime(uploader, [] {}));
  const record::StoreStatus st = record::ReadStoreStatus(store);
  EXPECT_GT(st.pending, 0);
  EXPECT_EQ(st.setAside, 0);  // each event is on the server and marked, or pending: none lost
  EXPECT_EQ(MarkedButNotOnServer(store), 0);
  // A batch whose commit was under way when Stop came may be on the server unmarked: sent again later, a no-op.
  EXPECT_GE(EventsOnServer(), kBacklog - st.pending);
  EXPECT_LE(EventsOnServer(), kBacklog - st.pending + options.batch_size);
}

TEST_F(PgServer, AnEventTheServerRefusesIsSetAsideWithItsReasonTheRestArriveAndItIsSentAgainAfterAChange) {
  InitSchema();
  const std::string store = dir_.Path() + "/bench.sqlite";
  const auto ids = BulkWrite(store, {.count = 20, .break_at = 9});  // in the second batch of 7
  ASSERT_EQ(ids.size(), 20u);
  const std::string broken = ids[8];
  auto options = Options(store, url_);
  options.schema_recheck = 0ms;
  std::vector<std::string> told;
  options.problem = [&](const std::string& text) { told.push_back(text); };
  record::Uploader uploader(options);

  auto pass = uploader.UploadPending();
  EXPECT_TRUE(pass.ok) << pass.error;
  EXPECT_EQ(pass.sent, 19);
  EXPECT_EQ(pass.set_aside, 1);
  EXPECT_EQ(EventsOnServer(), 19);
  EXPECT_EQ(ScalarOnServer("SELECT count(*) FROM hbcal.events WHERE event_id = '" + broken + "'"), "0");
  const std::string reason = ScalarOnServer("SELECT reason FROM hbcal.set_aside WHERE event_id = '" + broken + "'");
  EXPECT_NE(reason.find("breaks the chain"), std::string::npos) << reason;
  EXPECT_EQ(ScalarOnServer("SELECT station || ' ' || seq || ' ' || server_schema FROM hbcal.set_aside"),
            "A 9 " + std::to_string(record::kServerSchemaVersion));
  record::StoreStatus st = record::ReadStoreStatus(store);
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.setAside, 1);
  EXPECT_EQ(st.lastSetAside, broken + ": " + reason);
  EXPECT_EQ(st.lastError, "");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(broken), std::string::npos) << told[0];

  pass = uploader.UploadPending();  // nothing has changed: not sent again, not told again
  EXPECT_TRUE(pass.ok) << pass.error;
  EXPECT_EQ(pass.sent + pass.set_aside, 0);
  EXPECT_EQ(told.size(), 1u);

  const int newer = record::kServerSchemaVersion + 1;  // a newer server schema: tried again, refused again
  Exec("UPDATE hbcal.schema_version SET version = " + std::to_string(newer));
  pass = uploader.UploadPending();
  EXPECT_EQ(pass.set_aside, 1);
  EXPECT_EQ(ScalarOnServer("SELECT string_agg(server_schema::text, ',' ORDER BY server_schema) FROM hbcal.set_aside"),
            std::to_string(record::kServerSchemaVersion) + "," + std::to_string(newer));
  EXPECT_EQ(told.size(), 2u);

  Exec("ALTER TABLE hbcal.events DISABLE TRIGGER events_check");  // a server that takes it now
  options.tool_version = "9.99";                                  // from a newer hbcal
  record::Uploader newerHbcal(options);
  pass = newerHbcal.UploadPending();
  EXPECT_TRUE(pass.ok) << pass.error;
  EXPECT_EQ(pass.sent, 1);
  EXPECT_EQ(EventsOnServer(), 20);
  st = record::ReadStoreStatus(store);
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.setAside, 0);
}

TEST_F(PgServer, ABenchRoleUploadsItsOwnStationAndAnotherStationIsAnErrorNotSetAside) {
  InitSchema();
  const std::string reader = Role("reader"), a = Role("a");
  std::string error;
  ASSERT_TRUE(record::ApplyServerGrants(*conn_, record::ServerGrants(*conn_, reader, {{"A", a, true}}), &error))
      << error;
  const std::string storeA = dir_.Path() + "/a.sqlite", storeB = dir_.Path() + "/b.sqlite";
  const auto writtenA = WriteRuns(storeA, AtStation("A"));
  const auto writtenB = WriteRuns(storeB, AtStation("B"));

  record::Uploader benchA(Options(storeA, UrlAs(a)));
  const auto own = benchA.UploadPending();
  EXPECT_TRUE(own.ok) << own.error;
  EXPECT_EQ(EventsOnServer(), static_cast<int>(writtenA.size()));

  record::Uploader wrongRole(Options(storeB, UrlAs(a)));
  const auto other = wrongRole.UploadPending();
  EXPECT_FALSE(other.ok);
  EXPECT_NE(other.error.find("row-level security"), std::string::npos) << other.error;
  EXPECT_NE(other.error.find("init-server --bench"), std::string::npos) << other.error;
  const record::StoreStatus st = record::ReadStoreStatus(storeB);
  EXPECT_EQ(st.setAside, 0);
  EXPECT_EQ(st.pending, static_cast<std::int64_t>(writtenB.size()));

  record::Uploader asReader(Options(storeB, UrlAs(reader)));
  EXPECT_FALSE(asReader.UploadPending().ok);
  EXPECT_EQ(EventsOnServer(), static_cast<int>(writtenA.size()));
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
  // The file that holds both stations: B's events copied in as they are, after A's.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    const std::string columns =
        "event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator, type, data,"
        " prev_hash, hash, body, chain";
    const std::string attach = "ATTACH '" + other + "' AS other; INSERT INTO events (" + columns + ") SELECT " +
                               columns + " FROM other.events ORDER BY position;";
    EXPECT_EQ(sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string error;
  auto local = records::OpenLocalRecord(store, &error);
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(local && server) << error;
  using Command = std::function<int(records::RecordSource&, std::ostream&)>;
  const std::vector<std::pair<const char*, Command>> commands = {
      {"list",
       [](auto& s, auto& out) {
         return records::ListRuns(s, {}, {out, out, true});
       }},
      {"history",
       [](auto& s, auto& out) {
         return records::History(s, "S2", {out, out, true});
       }},
      {"yield day",
       [](auto& s, auto& out) {
         return records::Yield(s, records::YieldGroup::kDay, {out, out, true});
       }},
      {"yield operator",
       [](auto& s, auto& out) {
         return records::Yield(s, records::YieldGroup::kOperator, {out, out, false});
       }},
      {"export csv", [](auto& s, auto& out) { return records::ExportCsv(s, out, out); }},
      {"export jsonl", [](auto& s, auto& out) { return records::ExportJsonLines(s, out, out); }},
      {"verify",
       [](auto& s, auto& out) {
         return records::Verify(s, {out, out, true});
       }},
  };
  for (const auto& [name, run] : commands) {
    SCOPED_TRACE(name);
    std::ostringstream from_file, from_server;
    EXPECT_EQ(run(*local, from_file), records::kExitOk) << from_file.str();
    EXPECT_EQ(run(*server, from_server), records::kExitOk) << from_server.str();
    if (std::string_view(name) == "verify") {  // the facts derived from the events are kept in the file only
      auto fromFile = nlohmann::json::parse(from_file.str()), fromServer = nlohmann::json::parse(from_server.str());
      fromFile.erase("derived_facts");
      fromServer.erase("derived_facts");
      EXPECT_EQ(fromFile, fromServer);
    } else {
      EXPECT_EQ(from_file.str(), from_server.str());
    }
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
  // As one with the owner's rights could: the trigger that refuses changes first.
  ASSERT_TRUE(conn_->Exec("ALTER TABLE hbcal.events DISABLE TRIGGER events_append_only", &error)) << error;
  // The second of B's events in the file's chain.
  const std::string seq =
      ScalarOnServer("SELECT seq FROM hbcal.events WHERE station = 'B' ORDER BY seq OFFSET 1 LIMIT 1");
  ASSERT_TRUE(
      conn_->Exec("UPDATE hbcal.events SET body = replace(body, '\"operator\":\"cid\"', '\"operator\":\"cie\"')"
                  " WHERE station = 'B' AND seq = $1::bigint",
                  {seq}, &error))
      << error;
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  std::ostringstream out;
  EXPECT_EQ(records::Verify(*server, {out, out, true}), records::kExitBroken);
  const auto report = nlohmann::json::parse(out.str());
  ASSERT_EQ(report["breaks"].size(), 1u) << out.str();
  EXPECT_EQ(report["breaks"][0]["station"], "B");
  EXPECT_EQ(report["breaks"][0]["seq"], std::stoi(seq));
  EXPECT_EQ(report["breaks"][0]["what"], "hash does not match the body");
}

}  // namespace
