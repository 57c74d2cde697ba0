// Every read of hbcal-records gives the same bytes from a bench's file and from the records
// server: the hand-made line and a generated one (stations in several zones, one the server does
// not know, runs across the clocks' changes, units retested and renumbered), each read by every
// command and filter on both stores. Also: what sync and status say of the server they are given.
// Skipped unless HBCAL_TEST_PG=required (scripts/test runs them under pg_virtualenv).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/store.h"
#include "record/uploader.h"
#include "records/commands.h"
#include "record/server_check.h"
#include "tests/records/line_fixture.h"
#include "tests/records/tcp_forwarder.h"
#include "tests/support/scratch_files.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

records::TimeArg Time(const char* text) { return *records::ParseTimeArg(text); }

// A database of its own on the test server, with the records schema, dropped after the test
// with the roles it made.
class BothStores : public ::testing::Test {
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
    db_ = "hbcal_reads_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(admin_->Exec(("CREATE DATABASE " + db_).c_str(), &error)) << error;
    url_ = "postgresql:///" + db_ + "?sslmode=disable";
    conn_ = record::PgConnection::Connect(url_, &error);
    ASSERT_TRUE(conn_) << error;
    const auto schema = record::InitServerSchema(*conn_);
    ASSERT_TRUE(schema.ok) << schema.error;
  }
  void TearDown() override {
    conn_.reset();
    std::string error;
    if (admin_ && !db_.empty()) {
      EXPECT_TRUE(admin_->Exec(("DROP DATABASE " + db_ + " WITH (FORCE)").c_str(), &error)) << error;
      for (const auto& role : roles_) EXPECT_TRUE(admin_->Exec(("DROP ROLE " + role).c_str(), &error)) << error;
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
  // Each bench's file uploaded, and one file that holds them all (each bench's events copied in
  // as they are, its chain with them): the line's record in either store.
  std::string Line(const std::vector<std::vector<RunPlan>>& benches) {
    const std::string all = dir_.Path() + "/line.sqlite";
    for (std::size_t i = 0; i < benches.size(); ++i) {
      const std::string bench = dir_.Path() + "/bench" + std::to_string(i) + ".sqlite";
      EXPECT_FALSE(WriteRuns(bench, benches[i]).empty());
      Upload(bench);
      if (i == 0) {
        std::filesystem::copy_file(bench, all);
        continue;
      }
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(all.c_str(), &db), SQLITE_OK);
      const std::string columns =
          "event_id, run_id, station, seq, time_zone, time_ms, tool_version, tool_build, operator, type, data,"
          " prev_hash, hash, body, chain";
      const std::string copy = "ATTACH '" + bench + "' AS other; INSERT INTO events (" + columns + ") SELECT " +
                               columns + " FROM other.events ORDER BY position; DETACH other;";
      EXPECT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    return all;
  }
  std::string Role(const std::string& suffix) {
    roles_.push_back(db_ + "_" + suffix);
    return roles_.back();
  }

  // The first column of the first row of a query on the server, or "(none)".
  std::string Scalar(const std::string& sql) {
    std::string error;
    record::PgResult r = conn_->Query(sql.c_str(), {}, &error);
    EXPECT_TRUE(r) << error;
    return r && PQntuples(r.get()) > 0 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string("(none)");
  }

  std::unique_ptr<record::PgConnection> admin_, conn_;
  std::string db_, url_;
  std::vector<std::string> roles_;
  TempDir dir_;
};

using Read = std::function<int(records::RecordSource&, const records::Output&)>;
struct Command {
  std::string name;
  Read read;
};

// The commands and filters every store must answer alike, in tables and in JSON.
std::vector<Command> Commands(const std::vector<std::string>& serials) {
  using records::YieldGroup;
  std::vector<Command> commands;
  const auto both = [&commands](const std::string& name, const Read& read) {
    commands.push_back({name, read});
    commands.push_back({"--json " + name, [read](records::RecordSource& s, const records::Output& o) {
                          return read(s, {o.out, o.err, true});
                        }});
  };
  const records::Window day{.since = Time("2026-12-15"), .until = Time("2026-12-16")};
  const records::Window spring{.since = Time("2026-03-29T02:30"), .until = Time("2026-03-30T12:00Z")};
  const records::Window autumn{.since = Time("2026-10-25T02:30"), .until = Time("2026-10-25T03:00")};
  both("list", [](auto& s, auto& o) { return records::ListRuns(s, {}, o); });
  for (const auto& [name, window] : {std::pair{"day", day}, {"spring", spring}, {"autumn", autumn}}) {
    const std::string n = name;
    const records::Window w = window;
    both("list " + n, [w](auto& s, auto& o) { return records::ListRuns(s, {.window = w}, o); });
    both("yield by day " + n, [w](auto& s, auto& o) { return records::Yield(s, YieldGroup::kDay, o, {.window = w}); });
    both("yield by bench " + n,
         [w](auto& s, auto& o) { return records::Yield(s, YieldGroup::kStation, o, {.window = w}); });
    for (const YieldGroup by : {YieldGroup::kDay, YieldGroup::kStation}) {
      both("yield without runs under way " + std::to_string(static_cast<int>(by)) + " " + n,
           [w, by](auto& s, auto& o) { return records::Yield(s, by, o, {.window = w, .leave_out_unfinished = true}); });
    }
    both("history " + n, [w](auto& s, auto& o) { return records::History(s, "s2", o, w); });
    commands.push_back({"export csv " + n, [w](auto& s, auto& o) { return records::ExportCsv(s, o, w); }});
    commands.push_back({"export jsonl " + n, [w](auto& s, auto& o) { return records::ExportJsonLines(s, o, w); }});
  }
  both("list failed at B",
       [](auto& s, auto& o) { return records::ListRuns(s, {.station = "B", .result = records::RunResult::kFail}, o); });
  for (const YieldGroup by : {YieldGroup::kDay, YieldGroup::kStation, YieldGroup::kOperator}) {
    both("yield " + std::to_string(static_cast<int>(by)), [by](auto& s, auto& o) { return records::Yield(s, by, o); });
  }
  both("yield at B", [](auto& s, auto& o) { return records::Yield(s, YieldGroup::kDay, o, {.station = "B"}); });
  for (const std::string& serial : serials) {
    both("list " + serial, [serial](auto& s, auto& o) { return records::ListRuns(s, {.serial = serial}, o); });
    both("history " + serial, [serial](auto& s, auto& o) { return records::History(s, serial, o); });
  }
  commands.push_back({"export csv", [](auto& s, auto& o) { return records::ExportCsv(s, o); }});
  commands.push_back({"export jsonl", [](auto& s, auto& o) { return records::ExportJsonLines(s, o); }});
  return commands;
}

// Runs every command on the file and on the server: the same exit and the same bytes.
void ExpectSameAnswers(const std::string& file, const std::string& url, const std::vector<std::string>& serials) {
  std::string error;
  auto local = records::OpenLocalRecord(file, &error);
  ASSERT_TRUE(local) << error;
  auto server = records::OpenServerRecord(url, &error);
  ASSERT_TRUE(server) << error;
  for (const Command& c : Commands(serials)) {
    SCOPED_TRACE(c.name);
    std::ostringstream from_file, from_server, file_err, server_err;
    EXPECT_EQ(c.read(*local, {from_file, file_err, false}), records::kExitOk) << file_err.str();
    EXPECT_EQ(c.read(*server, {from_server, server_err, false}), records::kExitOk) << server_err.str();
    EXPECT_EQ(from_file.str(), from_server.str());
    if (!c.name.starts_with("export jsonl ")) {
      EXPECT_FALSE(from_file.str().empty());  // a table, [], a header or words
    }
  }
  // verify: the same chains; the runs each store keeps agree with its events.
  std::ostringstream from_file, from_server;
  EXPECT_EQ(records::Verify(*local, {from_file, from_file, true}), records::kExitOk) << from_file.str();
  EXPECT_EQ(records::Verify(*server, {from_server, from_server, true}), records::kExitOk) << from_server.str();
  EXPECT_EQ(from_file.str(), from_server.str());
}

TEST_F(BothStores, TheHandMadeLineReadsAlike) {
  std::vector<RunPlan> a, b;
  for (const auto& run : kLine) (run.station == "A" ? a : b).push_back(run);
  // A station whose zone no database knows, and runs around the clocks' changes in Prague.
  a.push_back({"r20", "A", "ann", "Europe/Prague", "S2", "2026-03-29T01:15", {{"handbrake", "pass"}}, {}});
  a.push_back({"r21", "A", "ann", "Europe/Prague", "S7", "2026-10-25T00:45", {{"handbrake", "fail"}}, {}});
  a.push_back({"r22", "A", "ann", "Europe/Prague", "S7", "2026-10-25T01:45", {{"handbrake", "pass"}}, {}});
  b.push_back({"r23", "B", "Žofie", "unknown", "s2", "2026-12-15T23:30", {{"sequential", "pass"}}, "S8"});
  // Clocks far wrong, in zones whose offset was then no whole number of quarter hours (Monrovia
  // -0:44:30 until 1972, Amsterdam +1:19:32 in 1936's summer): the day turns within a quarter hour.
  a.push_back({"r24", "A", "ann", "Africa/Monrovia", "S10", "1971-06-01T00:31", {{"handbrake", "pass"}}, {}});
  a.push_back({"r25", "A", "ann", "Africa/Monrovia", "S11", "1971-06-01T00:44:40", {{"handbrake", "fail"}}, {}});
  b.push_back({"r26", "B", "bob", "Europe/Amsterdam", "S12", "1936-07-01T22:35", {{"handbrake", "pass"}}, {}});
  b.push_back({"r27", "B", "bob", "Europe/Amsterdam", "S12", "1936-07-01T22:44", {{"handbrake", "pass"}}, {}});
  const std::string file = Line({a, b});
  ExpectSameAnswers(file, url_, {"S2", "s4", "S8", "S9"});

  // The answers are the C++ rules' own: a wall-clock time in a skipped hour is read with the offset
  // before the change (02:30 is 01:30 UTC, r20 is before it); in the hour shown twice, with the
  // offset after it (02:30 is 01:30 UTC: r22 is after it, r21 before).
  std::string error;
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  const auto listed = [&](const records::Window& w) {
    std::ostringstream out, err;
    EXPECT_EQ(records::ListRuns(*server, {.window = w}, {out, err, true}), records::kExitOk) << err.str();
    std::vector<std::string> ids;
    for (const auto& run : nlohmann::json::parse(out.str())) ids.push_back(run["run_id"]);
    return ids;
  };
  EXPECT_EQ(listed({.since = Time("2026-03-29T02:00"), .until = Time("2026-03-29T02:30")}),
            std::vector<std::string>{"r20"});
  EXPECT_EQ(listed({.since = Time("2026-10-25T02:30"), .until = Time("2026-10-25T03:00")}),
            std::vector<std::string>{"r22"});
  // r23 at 23:30 UTC in a zone nobody knows: read as UTC, the day of Dec 15.
  EXPECT_EQ(listed({.since = Time("2026-12-15T23:00"), .until = Time("2026-12-16")}), std::vector<std::string>{"r23"});
}

// A line made by a rule: four benches in four zones (one unknown), a run every 37 minutes for
// five days across Prague's spring change, units from a small pool so that many are retested.
std::vector<std::vector<RunPlan>> GeneratedLine() {
  struct Bench {
    const char* station;
    const char* zone;
  };
  const Bench benches[] = {
      {"A", "Europe/Prague"}, {"B", "America/New_York"}, {"L1-Č", "unknown"}, {"total", "Australia/Lord_Howe"}};
  const char* operators[] = {"ann", "bob", "cid", "dan"};
  const std::pair<const char*, const char*> tests[] = {{"sequential", "pass"},
                                                       {"sequential", "fail"},
                                                       {"handbrake", "pass"},
                                                       {"handbrake", "fail"},
                                                       {"handbrake", "incomplete"}};
  std::mt19937 random(20261215);
  static std::vector<std::string> times;  // the plans keep pointers to their start texts
  times.reserve(2000);
  std::vector<std::vector<RunPlan>> line(std::size(benches));
  for (int n = 0; n < 4 * 5 * 24 * 60 / 37; ++n) {
    const std::size_t bench = n % std::size(benches);
    const std::int64_t start = *records::ParseUtcTime("2026-03-27") + std::int64_t{n} * 37 * 60'000 / 4;
    times.push_back(records::UtcTimeText(start).substr(0, 19));
    RunPlan plan{"g" + std::to_string(n),
                 benches[bench].station,
                 operators[random() % 4],
                 benches[bench].zone,
                 std::nullopt,
                 times.back().c_str(),
                 {},
                 std::nullopt};
    if (random() % 10 != 0) plan.serial = "G" + std::to_string(random() % 60);
    if (random() % 15 == 0) plan.serial_written = "G" + std::to_string(60 + random() % 10);
    for (unsigned k = random() % 4; k > 0; --k) plan.tests.push_back(tests[random() % std::size(tests)]);
    line[bench].push_back(plan);
  }
  return line;
}

TEST_F(BothStores, AGeneratedLineReadsAlike) {
  const std::string file = Line(GeneratedLine());
  ExpectSameAnswers(file, url_, {"G7", "g13", "G61", "G99"});
}

// The server keeps each run's place among its unit's runs as the runs arrive, bench after bench
// (a unit's earlier runs often after its later ones): each place is what all of the unit's runs
// give, and a place set wrong by the database's owner is what verify names.
TEST_F(BothStores, EachRunsPlaceAmongItsUnitsRunsIsKeptAsTheyArriveAndVerified) {
  Line(GeneratedLine());
  std::string error;
  EXPECT_EQ(Scalar(record::UnitPlacesDifferSql()), "(none)");
  // Worked out here without the server's own query: per unit, its first tested run and whether
  // any passed, against the runs' columns.
  EXPECT_EQ(Scalar("SELECT count(*) FROM hbcal.runs AS r WHERE r.result <> 'untested' AND"
                   " coalesce(r.serial_written, r.serial_read) IS NOT NULL AND (r.unit_first IS DISTINCT FROM NOT"
                   " EXISTS (SELECT 1 FROM hbcal.runs AS o WHERE o.result <> 'untested' AND"
                   " coalesce(o.serial_written, o.serial_read) = coalesce(r.serial_written, r.serial_read) AND"
                   " (o.started_ms, o.run_id COLLATE \"C\") < (r.started_ms, r.run_id))"
                   " OR r.unit_passed IS DISTINCT FROM EXISTS (SELECT 1 FROM hbcal.runs AS o WHERE o.result = 'pass'"
                   " AND coalesce(o.serial_written, o.serial_read) = coalesce(r.serial_written, r.serial_read)))"),
            "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM hbcal.runs WHERE (result = 'untested' OR coalesce(serial_written,"
                   " serial_read) IS NULL) AND (unit_first IS NOT NULL OR unit_passed IS NOT NULL)"),
            "0");
  EXPECT_NE(Scalar("SELECT count(*) FROM hbcal.runs WHERE unit_first = false"), "0");  // retests there are

  const std::string wrong = Scalar("SELECT min(run_id) FROM hbcal.runs WHERE unit_first");
  ASSERT_TRUE(conn_->Exec(("ALTER TABLE hbcal.runs DISABLE TRIGGER USER; UPDATE hbcal.runs SET unit_first = false"
                           " WHERE run_id = '" +
                           wrong + "'; ALTER TABLE hbcal.runs ENABLE TRIGGER USER;")
                              .c_str(),
                          &error))
      << error;
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  std::ostringstream out;
  EXPECT_EQ(records::Verify(*server, {out, out, false}), records::kExitBroken);
  EXPECT_NE(out.str().find("the run " + wrong + " has its unit's first run or pass not as its unit's runs give"),
            std::string::npos)
      << out.str();
}

// A server of the schema before runs kept their unit's place, or before the days' sums were kept,
// with a line on it, brought up to date by init-server: what is kept is filled and every read is
// the file's.
class UpgradedServer : public BothStores, public ::testing::WithParamInterface<int> {};
TEST_P(UpgradedServer, ReadsAlikeWithWhatItKeepsFilled) {
  std::string error;
  ASSERT_TRUE(conn_->Exec("DROP SCHEMA hbcal CASCADE", &error)) << error;
  ASSERT_TRUE(record::InitServerSchema(*conn_, GetParam()).ok);
  const std::string file = Line(GeneratedLine());
  const auto up = record::InitServerSchema(*conn_);
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(up.from_version, GetParam());
  ExpectSameAnswers(file, url_, {"G7", "G61"});
}
INSTANTIATE_TEST_SUITE_P(BeforeUnitPlacesAndBeforeDaySums, UpgradedServer,
                         ::testing::Values(record::kUnitsPlacedSchema - 1, record::kDaySumsSchema - 1));

// The server keeps the yield's sums of each bench's days as runs arrive and their units' places
// change (a run at one bench changes a day at another); sums or bounds set wrong by the database's
// owner are what verify names.
TEST_F(BothStores, TheDaysSumsAreKeptAsRunsArriveAndVerified) {
  Line(GeneratedLine());
  std::string error;
  EXPECT_EQ(Scalar(record::DaySumsDifferSql()), "(none)");
  // Worked out here from the runs' columns: the whole line's counts.
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', sum(n_runs), sum(n_units), sum(n_passed_units), sum(n_first_pass))"
                   " FROM hbcal.day_yields"),
            Scalar("SELECT concat_ws(' ', count(*), count(*) FILTER (WHERE unit_first IS NOT false),"
                   " count(*) FILTER (WHERE unit_first IS NULL AND result = 'pass' OR unit_first AND unit_passed),"
                   " count(*) FILTER (WHERE unit_first IS NOT false AND result = 'pass'))"
                   " FROM hbcal.runs WHERE result <> 'untested'"));
  EXPECT_NE(Scalar("SELECT count(DISTINCT station) FROM hbcal.day_yields"), "1");

  const std::string row = "(SELECT day FROM hbcal.day_yields WHERE station = 'B' ORDER BY day LIMIT 1 OFFSET 2)";
  const std::string day = Scalar("SELECT " + row + "::text");
  const std::pair<const char*, const char*> wrongs[] = {
      {"n_first_pass = n_first_pass + 1", "n_first_pass = n_first_pass - 1"},
      {"last_ms = last_ms - 1", "last_ms = last_ms + 1"}};
  for (const auto& [wrong, right] : wrongs) {
    SCOPED_TRACE(wrong);
    const auto set = [&](const std::string& what) {
      return conn_->Exec(("UPDATE hbcal.day_yields SET " + what + " WHERE station = 'B' AND day = " + row).c_str(),
                         &error);
    };
    ASSERT_TRUE(set(wrong)) << error;
    auto server = records::OpenServerRecord(url_, &error);
    ASSERT_TRUE(server) << error;
    std::ostringstream out;
    EXPECT_EQ(records::Verify(*server, {out, out, false}), records::kExitBroken);
    EXPECT_NE(out.str().find("the yield's sums of station B in zone America/New_York on " + day), std::string::npos)
        << out.str();
    ASSERT_TRUE(set(right)) << error;
    EXPECT_EQ(Scalar(record::DaySumsDifferSql()), "(none)");
  }
}

// A server whose schema keeps no runs yet is walked (export, verify) but not read by runs: it says
// what brings it up to date.
TEST_F(BothStores, AServerWithoutRunsSaysHowToBringItUpToDate) {
  std::string error;
  ASSERT_TRUE(conn_->Exec("DROP SCHEMA hbcal CASCADE", &error)) << error;
  ASSERT_TRUE(record::InitServerSchema(*conn_, 3).ok);
  const std::string bench = dir_.Path() + "/bench.sqlite";
  ASSERT_FALSE(WriteRuns(bench, kLine).empty());
  Upload(bench);
  auto server = records::OpenServerRecord(url_, &error);
  ASSERT_TRUE(server) << error;
  std::ostringstream out, err;
  EXPECT_EQ(records::ListRuns(*server, {}, {out, err, false}), records::kExitUnreadable);
  EXPECT_NE(err.str().find("hbcal-records init-server"), std::string::npos) << err.str();
  std::ostringstream events;
  EXPECT_EQ(records::ExportJsonLines(*server, events, err), records::kExitOk) << err.str();
  const std::string lines = events.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 33);
}

// What sync and status say of the server: reached or not, and whether the role may insert; a sync
// with nothing to send asks all the same.
TEST_F(BothStores, SyncAndStatusSayWhetherTheServerIsReachedAndTakesTheRolesEvents) {
  const std::string bench = dir_.Path() + "/bench.sqlite";
  ASSERT_FALSE(WriteRuns(bench, kLine).empty());
  const std::string reader = Role("reader");
  std::string error;
  ASSERT_TRUE(conn_->Exec(record::ServerGrants(*conn_, reader, {}).c_str(), &error)) << error;
  const std::string as_reader = url_ + "&options=-c%20role%3D" + reader;
  const std::string down = "postgresql:///none?host=" + dir_.Path() + "/no-server&sslmode=disable";

  const record::ServerCheck owner = record::CheckServer(url_);
  EXPECT_TRUE(owner.reached) << owner.error;
  EXPECT_TRUE(owner.may_insert);
  EXPECT_EQ(owner.schema_version, record::kServerSchemaVersion);
  const record::ServerCheck read_only = record::CheckServer(as_reader);
  EXPECT_TRUE(read_only.reached) << read_only.error;
  EXPECT_EQ(read_only.role, reader);
  EXPECT_FALSE(read_only.may_insert);
  const auto asked = std::chrono::steady_clock::now();
  const record::ServerCheck none = record::CheckServer(down);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(record::kConnectTimeoutSeconds + 1));
  EXPECT_FALSE(none.reached);
  EXPECT_FALSE(none.error.empty());

  struct Case {
    std::string url;
    int sync_exit;
    std::string sync_says, status_says;
  };
  const Case cases[] = {
      {down, records::kExitServer, "the records server cannot be reached", "server reached:  no: "},
      {as_reader, records::kExitServer, "may not insert events", "it may not insert events"},
      {url_, records::kExitOk, "sent 33 event(s)", "it may insert events"},
      {url_, records::kExitOk, "sent 0 event(s)", "pending upload:  0"},  // nothing left: asked all the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::ostringstream out, err, status;
    EXPECT_EQ(records::Sync(bench, c.url, {out, err, false}), c.sync_exit);
    EXPECT_NE((out.str() + err.str()).find(c.sync_says), std::string::npos) << out.str() << err.str();
    EXPECT_EQ(records::Status(bench, c.url, {}, {status, err, false}), records::kExitOk);
    EXPECT_NE(status.str().find(c.status_says), std::string::npos) << status.str();
  }
  std::ostringstream json, err;
  EXPECT_EQ(records::Status(bench, as_reader, {}, {json, err, true}), records::kExitOk);
  const auto report = nlohmann::json::parse(json.str());
  EXPECT_EQ(report["server_reached"], true);
  EXPECT_EQ(report["may_insert"], false);
  EXPECT_EQ(report["pending"], 0);
}

// A server that takes the connection and never answers holds neither the check nor sync longer
// than the connection's own timeout.
TEST_F(BothStores, AServerThatNeverAnswersIsGivenUpWithinTheConnectTimeout) {
  const std::string bench = dir_.Path() + "/bench.sqlite";
  ASSERT_FALSE(WriteRuns(bench, kLine).empty());
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  TcpForwarder silent(host && *host ? host : "localhost", port && *port ? std::atoi(port) : 5432);
  silent.Open();
  silent.BlackHole();
  const std::string url = "postgresql://127.0.0.1:" + std::to_string(silent.Port()) + "/" + db_ + "?sslmode=disable";
  const auto bound = std::chrono::seconds(record::kConnectTimeoutSeconds + 2);
  auto asked = std::chrono::steady_clock::now();
  const record::ServerCheck check = record::CheckServer(url);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, bound);
  EXPECT_FALSE(check.reached);
  EXPECT_FALSE(check.error.empty());
  asked = std::chrono::steady_clock::now();
  std::ostringstream out, err;
  EXPECT_EQ(records::Sync(bench, url, {out, err, false}), records::kExitServer);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, bound);
  EXPECT_NE(err.str().find("cannot be reached"), std::string::npos) << err.str();
}

}  // namespace
