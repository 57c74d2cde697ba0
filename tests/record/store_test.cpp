// The record file: schema, append with seq and chain per station, nothing twice, no change or
// removal of events, upgrades, and the status that --check reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "record/store.h"
#include "tests/record/record_test_support.h"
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
  for (auto [pragma, expected] : {std::pair{"PRAGMA journal_mode", "wal"}, {"PRAGMA synchronous", "2"},
                                  {"PRAGMA user_version", "1"}}) {
    ASSERT_EQ(sqlite3_prepare_v2(store->Handle(), pragma, -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), expected) << pragma;
    sqlite3_finalize(s);
  }
  EXPECT_EQ(std::filesystem::status(dir.Path() + "/state/hbcal").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StoreTest, EachStationGetsItsOwnSeqAndChainAndEveryChainVerifies) {
  auto store = Open();
  std::vector<record::Event> batch{TestEvent("a", 1), TestEvent("b", 2), TestEvent("a", 3)};
  ASSERT_TRUE(store->Append(batch).Ok());
  EXPECT_EQ(batch[0].seq, 1);
  EXPECT_EQ(batch[1].seq, 1);
  EXPECT_EQ(batch[2].seq, 2);
  EXPECT_EQ(batch[2].prev_hash, batch[0].hash);
  std::vector<record::Event> more{TestEvent("a", 4)};
  ASSERT_TRUE(store->Append(more).Ok());
  EXPECT_EQ(more[0].seq, 3) << "the chain goes on from the file";
  EXPECT_EQ(more[0].prev_hash, batch[2].hash);
  const auto rows = ReadFile(path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(record::VerifyChains(rows), "");
  EXPECT_EQ(rows[3].body, record::CanonicalBody(more[0]));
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
  EXPECT_TRUE(Open()) << "version 0 upgraded to 1";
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
  const std::string mark = "INSERT INTO uploads VALUES ('" + batch[0].event_id + "', 1700000001000);"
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
