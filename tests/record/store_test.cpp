// The record file: schema, append with seq and chain per station, nothing twice, no change or
// removal of events, upgrades, and the status that --check reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "record/store.h"
#include "record/uuid.h"
#include "tests/record/record_test_support.h"
#include "tests/support/permissions_bind.h"
#include "tests/support/scratch_files.h"

namespace {

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<record::Store> Open() {
    record::StoreResult r;
    auto store = record::Store::Open(path, r);
    EXPECT_TRUE(r.Ok()) << r.detail;
    return store;
  }
  int Exec(record::Store& s, const char* sql) { return sqlite3_exec(s.Handle(), sql, nullptr, nullptr, nullptr); }

  TempDir dir;
  std::string path = dir.Path() + "/state/hbcal/records.sqlite";
};

TEST_F(StoreTest, MakesTheDirectoryWalFullSyncAndSchemaVersion) {
  auto store = Open();
  ASSERT_TRUE(store);
  sqlite3_stmt* s = nullptr;
  const std::string version = std::to_string(record::kSchemaVersion);
  for (auto [pragma, expected] : {std::pair{"PRAGMA journal_mode", "wal"},
                                  {"PRAGMA synchronous", "2"},
                                  {"PRAGMA user_version", version.c_str()}}) {
    ASSERT_EQ(sqlite3_prepare_v2(store->Handle(), pragma, -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), expected) << pragma;
    sqlite3_finalize(s);
  }
  EXPECT_EQ(std::filesystem::status(dir.Path() + "/state/hbcal").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StoreTest, OneChainPerFileWhateverTheStationCarriedInEveryBody) {
  auto store = Open();
  const std::string chain = store->ChainId();
  EXPECT_TRUE(record::IsUuidV7(chain)) << chain;
  std::vector<record::Event> batch{TestEvent("a", 1), TestEvent("b", 2), TestEvent("a", 3)};
  ASSERT_TRUE(store->Append(batch).Ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batch[i].seq, i + 1);
    EXPECT_EQ(batch[i].chain, chain);
  }
  EXPECT_EQ(batch[1].prev_hash, batch[0].hash);
  store.reset();
  store = Open();
  EXPECT_EQ(store->ChainId(), chain) << "the chain id is the file's";
  std::vector<record::Event> more{TestEvent("a", 4)};
  ASSERT_TRUE(store->Append(more).Ok());
  EXPECT_EQ(more[0].seq, 4) << "the chain goes on from the file";
  EXPECT_EQ(more[0].prev_hash, batch[2].hash);
  const auto rows = ReadFile(path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(record::VerifyChains(rows), "");
  EXPECT_EQ(rows[3].body, record::CanonicalBody(more[0]));
  EXPECT_NE(rows[3].body.find("\"chain\":\"" + chain + "\""), std::string::npos) << rows[3].body;

  // Another file (a cloned bench, a replaced record) is another chain even for the same station.
  record::StoreResult r;
  const auto other = record::Store::Open(dir.Path() + "/other.sqlite", r);
  ASSERT_TRUE(other) << r.detail;
  EXPECT_NE(other->ChainId(), chain);
}

TEST_F(StoreTest, AVersion1FileIsUpgradedKeepingItsEventsTheirOrderAndTheirChains) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::vector<record::Event> old{TestEvent("a", 1), TestEvent("b", 2), TestEvent("a", 3)};
  old[1].type = "run_started";
  old[1].data = {{"serial", "S1"}};
  old = WriteVersion1File(path, old);
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<record::Event> more{TestEvent("a", 4)};
  more[0].run_id = "0190f5a3-7b00-7abc-8def-0123456789ac";  // the next session's run
  ASSERT_TRUE(store->Append(more).Ok());
  EXPECT_EQ(more[0].seq, 1) << "the file's chain starts with the upgrade";
  EXPECT_EQ(more[0].chain, store->ChainId());

  const auto rows = ReadFile(path);
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < old.size(); ++i) {
    EXPECT_EQ(rows[i].event.event_id, old[i].event_id) << "the order of writing is kept";
    EXPECT_EQ(rows[i].event.chain, "");
    EXPECT_EQ(rows[i].body, record::CanonicalBody(old[i])) << "older events keep their bytes";
  }
  EXPECT_EQ(record::VerifyChains(rows), "");
  EXPECT_EQ(record::CheckDerivedFacts(store->Handle()), "") << "the runs made for the events there";
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(store->Handle(),
                               ("SELECT serial_read FROM runs WHERE run_id = '" + old[0].run_id + "'").c_str(), -1, &s,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "S1");
  sqlite3_finalize(s);
}

// Another hbcal made the schema after this one had read the version and before it took the
// write lock: it reads the version again inside its transaction instead of making tables twice.
TEST_F(StoreTest, TwoProcessesMakingTheFileAtOnceBothOpenIt) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  record::StoreResult r;
  std::unique_ptr<record::Store> store;
  std::thread opener([&] { store = record::Store::Open(path, r, 10000); });
  // The opener reads version 0 at once and then waits for the write lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(other, kVersion1Schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  opener.join();
  sqlite3_close(other);
  EXPECT_TRUE(store) << r.detail;
  EXPECT_TRUE(r.Ok()) << r.detail;
}

TEST_F(StoreTest, RunsAndTheBookkeepingCannotBeChangedOrRemoved) {
  auto store = Open();
  std::vector<record::Event> batch{TestEvent("a", 1)};
  ASSERT_TRUE(store->Append(batch).Ok());
  const std::string id = batch[0].event_id;
  ASSERT_EQ(Exec(*store, ("INSERT INTO uploads VALUES ('" + id + "', 1); INSERT INTO set_aside VALUES ('" + id +
                          "', 'refused', 1, 3, '1.12')")
                             .c_str()),
            SQLITE_OK);
  for (const char* change :
       {"UPDATE runs SET last_outcome = 'pass'", "UPDATE runs SET events = events + 1, last_outcome = 'pass'",
        "DELETE FROM runs", "UPDATE uploads SET uploaded_ms = 2", "DELETE FROM uploads",
        "UPDATE set_aside SET reason = ''", "DELETE FROM set_aside", "UPDATE file_chain SET chain = 'other'",
        "DELETE FROM file_chain"}) {
    EXPECT_NE(Exec(*store, change), SQLITE_OK) << change;
  }
  EXPECT_EQ(record::CheckDerivedFacts(store->Handle()), "");
}

// With the file in hand an attacker can drop the triggers; verify still sees what changed.
TEST_F(StoreTest, RunsThatAreNotWhatTheEventsGiveAreFound) {
  struct Case {
    const char* tamper;
    const char* found;
  };
  const Case cases[] = {
      {"UPDATE runs SET last_outcome = 'pass' WHERE last_outcome = 'fail'", "differs from what its events give"},
      {"DELETE FROM runs", "differs from what its events give, or is missing"},
      {"INSERT INTO runs (run_id, chain, station, operator, time_zone, tool_version, first_seq, started_ms, ended_ms,"
       " events) VALUES ('ghost', '', 'a', 'o', 'UTC', '1.12', 1, 0, 0, 1)",
       "the run ghost is not what any events give"},
      {"SELECT 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    std::filesystem::remove_all(dir.Path() + "/state");
    auto store = Open();
    std::vector<record::Event> batch{TestEvent("a", 1), TestEvent("a", 2), TestEvent("a", 3)};
    batch[2].data = {{"test", "handbrake"}, {"outcome", "fail"}};
    ASSERT_TRUE(store->Append(batch).Ok());
    ASSERT_EQ(Exec(*store, "DROP TRIGGER runs_no_update; DROP TRIGGER runs_no_delete"), SQLITE_OK);
    ASSERT_EQ(Exec(*store, c.tamper), SQLITE_OK);
    const std::string fault = record::CheckDerivedFacts(store->Handle());
    if (c.found[0] == '\0') {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.found), std::string::npos) << fault;
    }
  }
}

TEST_F(StoreTest, AReadThatEndsEarlyIsAnErrorNotAShortRecord) {
  {
    auto store = Open();
    std::vector<record::Event> batch;
    for (int n = 0; n < 2000; ++n) batch.push_back(TestEvent("a", n));
    ASSERT_TRUE(store->Append(batch).Ok());
    ASSERT_EQ(Exec(*store, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  }
  // A leaf page of the events in the middle of the file, overwritten.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat"
                               " WHERE name = 'events' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 20",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  const long page = sqlite3_column_int64(s, 0), size = sqlite3_column_int64(s, 1);
  sqlite3_finalize(s);
  sqlite3_close(db);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * size);
    const std::string garbage(static_cast<std::size_t>(size), '\x7f');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const record::EventsRead read = record::ReadAllEvents(db);
  sqlite3_close(db);
  EXPECT_NE(read.error, "") << read.events.size() << " events read";
  EXPECT_LT(read.events.size(), 2000u);
}

TEST_F(StoreTest, AFileInASetGroupIdDirectoryIsTheGroupsAndElsewhereTheUsers) {
  const std::string shared = dir.Path() + "/shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  const mode_t umask = ::umask(022);
  for (const auto& [file, mode] : {std::pair{shared + "/records.sqlite", 0660}, {path, 0600}}) {
    record::StoreResult r;
    auto store = record::Store::Open(file, r);
    ASSERT_TRUE(store) << r.detail;
    std::vector<record::Event> batch{TestEvent("a", 1)};
    ASSERT_TRUE(store->Append(batch).Ok());
    for (const std::string& made : {file, file + "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << made;
    }
  }
  EXPECT_EQ(::umask(umask), 022) << "the process's umask is left alone";
}

TEST_F(StoreTest, WhyNotWritableNamesTheFileOrTheDirectory) {
  auto store = Open();
  store.reset();
  EXPECT_EQ(record::WhyNotWritable(path), "");
  EXPECT_EQ(record::WhyNotWritable(dir.Path() + "/not/made/yet.sqlite"), "");
  PermissionsBind bound;
  ASSERT_TRUE(bound.Holds());
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_NE(record::WhyNotWritable(path).find("the file " + path), std::string::npos) << record::WhyNotWritable(path);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string parent = dir.Path() + "/state/hbcal";
  ASSERT_EQ(::chmod(parent.c_str(), 0500), 0);
  EXPECT_NE(record::WhyNotWritable(parent + "/new.sqlite").find("the directory " + parent), std::string::npos)
      << record::WhyNotWritable(parent + "/new.sqlite");
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
}

TEST_F(StoreTest, AnEventAlreadyThereIsNotWrittenAgain) {
  auto store = Open();
  std::vector<record::Event> batch{TestEvent("a", 1), TestEvent("a", 2)};
  std::vector<record::Event> again = batch;
  ASSERT_TRUE(store->Append(batch).Ok());
  again.push_back(TestEvent("a", 3));
  ASSERT_TRUE(store->Append(again).Ok());
  EXPECT_EQ(again[2].seq, 3);
  const auto rows = ReadFile(path);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(record::VerifyChains(rows), "");
}

TEST_F(StoreTest, AnAppendRefusedPartWayWritesNothingAndGivesSqlitesReason) {
  auto store = Open();
  std::vector<record::Event> first{TestEvent("a", 1)};
  ASSERT_TRUE(store->Append(first).Ok());
  // The batch's second event is refused after its first is in the transaction.
  ASSERT_EQ(Exec(*store,
                 "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.seq = 3"
                 " BEGIN SELECT RAISE(ABORT, 'seq 3 refused'); END"),
            SQLITE_OK);
  std::vector<record::Event> batch{TestEvent("a", 2), TestEvent("a", 3)};
  const record::StoreResult refused = store->Append(batch);
  EXPECT_EQ(refused.cause, record::Cause::Unwritable);
  EXPECT_EQ(refused.detail, "seq 3 refused");
  EXPECT_EQ(ReadFile(path).size(), 1u);
  EXPECT_EQ(batch[0].seq, 0) << "the batch is given back as it came";

  ASSERT_EQ(Exec(*store, "DROP TRIGGER refuse"), SQLITE_OK);
  ASSERT_TRUE(store->Append(batch).Ok());
  EXPECT_EQ(batch[1].seq, 3);
  EXPECT_EQ(record::VerifyChains(ReadFile(path)), "");
}

TEST_F(StoreTest, EventsCannotBeChangedOrRemoved) {
  auto store = Open();
  std::vector<record::Event> batch{TestEvent("a", 1)};
  ASSERT_TRUE(store->Append(batch).Ok());
  EXPECT_NE(Exec(*store, "UPDATE events SET operator = 'someone else'"), SQLITE_OK);
  EXPECT_NE(Exec(*store, "DELETE FROM events"), SQLITE_OK);
  EXPECT_EQ(ReadFile(path).size(), 1u);
  EXPECT_EQ(ReadFile(path)[0].event.operator_name, "tester");
}

TEST_F(StoreTest, VerifyNamesAChangedByteAndAMissingEvent) {
  auto store = Open();
  std::vector<record::Event> batch{TestEvent("a", 1), TestEvent("a", 2), TestEvent("a", 3)};
  ASSERT_TRUE(store->Append(batch).Ok());
  auto rows = ReadFile(path);
  auto changed = rows;
  changed[1].body[changed[1].body.find("tester")] = 'T';
  EXPECT_NE(record::VerifyChains(changed).find("seq 2"), std::string::npos) << record::VerifyChains(changed);
  auto missing = rows;
  missing.erase(missing.begin() + 1);
  EXPECT_NE(record::VerifyChains(missing).find("expected seq 2"), std::string::npos) << record::VerifyChains(missing);
  auto column = rows;
  column[2].event.operator_name = "other";
  EXPECT_NE(record::VerifyChains(column).find("columns differ"), std::string::npos);
}

TEST_F(StoreTest, AnEmptyFileIsUpgradedAndANewerOneIsNotWritten) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(Open()) << "version 0 upgraded to the newest";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  record::StoreResult r;
  EXPECT_FALSE(record::Store::Open(path, r));
  EXPECT_EQ(r.cause, record::Cause::NewerSchema);
}

TEST_F(StoreTest, GarbageIsCorrupt) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << std::string(8192, 'x');
  record::StoreResult r;
  EXPECT_FALSE(record::Store::Open(path, r));
  EXPECT_EQ(r.cause, record::Cause::Corrupt) << r.detail;
}

TEST_F(StoreTest, StatusCountsPendingAndTheOldest) {
  EXPECT_FALSE(record::ReadStoreStatus(path).exists);
  auto store = Open();
  std::vector<record::Event> batch{TestEvent("a", 5), TestEvent("a", 9), TestEvent("a", 7)};
  ASSERT_TRUE(store->Append(batch).Ok());
  const std::string mark = "INSERT INTO uploads VALUES ('" + batch[0].event_id +
                           "', 1700000001000);"
                           "UPDATE upload_state SET last_upload_ms = 1700000001000, last_error = 'timeout',"
                           " last_error_ms = 1700000002000";
  ASSERT_EQ(Exec(*store, mark.c_str()), SQLITE_OK);
  const record::StoreStatus st = record::ReadStoreStatus(path);
  EXPECT_TRUE(st.exists);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.events, 3);
  EXPECT_EQ(st.pending, 2);
  EXPECT_EQ(st.oldestPendingMs, 1700000000007);
  EXPECT_EQ(st.lastUploadMs, 1700000001000);
  EXPECT_EQ(st.lastError, "timeout");
  EXPECT_EQ(st.lastErrorMs, 1700000002000);
}

struct ClassifyRow {
  int code;
  int err;
  record::Cause cause;
};
TEST(ClassifyFailure, CodesAndErrnos) {
  for (const ClassifyRow& row : {ClassifyRow{SQLITE_READONLY_DIRECTORY, 0, record::Cause::ReadOnly},
                                 {SQLITE_CANTOPEN, EACCES, record::Cause::ReadOnly},
                                 {SQLITE_CANTOPEN, EROFS, record::Cause::ReadOnly},
                                 {SQLITE_FULL, 0, record::Cause::Full},
                                 {SQLITE_IOERR_WRITE, EFBIG, record::Cause::Full},
                                 {SQLITE_IOERR_FSYNC, ENOSPC, record::Cause::Full},
                                 {SQLITE_BUSY, 0, record::Cause::Locked},
                                 {SQLITE_BUSY_SNAPSHOT, 0, record::Cause::Locked},
                                 {SQLITE_NOTADB, 0, record::Cause::Corrupt},
                                 {SQLITE_CORRUPT, 0, record::Cause::Corrupt},
                                 {SQLITE_IOERR_READ, EIO, record::Cause::Unwritable}}) {
    EXPECT_EQ(record::ClassifyFailure(row.code, row.err), row.cause) << row.code << " " << row.err;
  }
}

TEST(DefaultRecordsPath, XdgStateHomeOrHome) {
  EXPECT_EQ(record::DefaultRecordsPath("/s", "/home/u"), "/s/hbcal/records.sqlite");
  EXPECT_EQ(record::DefaultRecordsPath(nullptr, "/home/u"), "/home/u/.local/state/hbcal/records.sqlite");
  EXPECT_EQ(record::DefaultRecordsPath("relative", "/home/u"), "/home/u/.local/state/hbcal/records.sqlite");
}

}  // namespace
