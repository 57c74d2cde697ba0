// What hbcal-records status and hbcal --check read of a bench's file: a query that fails is the
// status's error, never a zero; events set aside are counted apart from those pending.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "record/store.h"
#include "tests/records/bulk_record.h"
#include "tests/support/scratch_files.h"

namespace {

// Runs one or more statements on the file, which sqlite3_open creates if it is not there.
// sqlite3_exec stops at the first statement that fails. The connection is closed before the status
// is read. A failed ASSERT leaves only this helper, and the test goes on.
void ExecOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << "\n" << sql;
  sqlite3_close(db);
}

// Two events, at 1000 and 2000 ms, in a table without a chain column. The upload tables are left
// out, so that each test can add just those it wants present.
constexpr const char* kOlderTables =
    "CREATE TABLE events(event_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL, station TEXT NOT NULL,"
    " seq INTEGER NOT NULL, time_ms INTEGER NOT NULL, time_zone TEXT NOT NULL, tool_version TEXT NOT NULL,"
    " tool_build TEXT NOT NULL, operator TEXT NOT NULL, type TEXT NOT NULL, data TEXT NOT NULL,"
    " prev_hash TEXT NOT NULL, hash TEXT NOT NULL, body TEXT NOT NULL);"
    "INSERT INTO events VALUES ('e1', 'r', 'A', 1, 1000, 'UTC', '1.12', 'b', 'o', 'run_ended', '{}', '0', '1', '{}');"
    "INSERT INTO events VALUES ('e2', 'r', 'A', 2, 2000, 'UTC', '1.12', 'b', 'o', 'run_ended', '{}', '1', '2', '{}');";

TEST(StoreStatus, AFileThatCannotBeReadWhollyIsAnErrorNotZeros) {
  TempDir dir;
  // Each file lacks one table the status needs: uploads, upload_state, then events.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"no uploads table", std::string(kOlderTables) +
                               "CREATE TABLE upload_state(id INTEGER PRIMARY KEY, last_upload_ms INTEGER,"
                               " last_error TEXT, last_error_ms INTEGER); INSERT INTO upload_state(id) VALUES (1);"},
      {"no upload_state table",
       std::string(kOlderTables) + "CREATE TABLE uploads(event_id TEXT PRIMARY KEY, uploaded_ms INTEGER NOT NULL);"},
      {"no events table", "CREATE TABLE other(x);"},
  };
  int n = 0;
  for (const auto& [name, sql] : files) {
    SCOPED_TRACE(name);
    // The counter gives every case a new file; a second CREATE TABLE events in the same one would
    // fail.
    const std::string path = dir.Path() + "/f" + std::to_string(n++) + ".sqlite";
    ExecOn(path, sql);
    const record::StoreStatus st = record::ReadStoreStatus(path);
    EXPECT_TRUE(st.exists);
    EXPECT_NE(st.error.find("no such table"), std::string::npos) << st.error;
    // The first two files do hold two events, so a zero here shows that no partial count is left
    // beside the error.
    EXPECT_EQ(st.events, 0);
    EXPECT_EQ(st.pending, 0);
  }
  const std::string text = dir.Path() + "/text.sqlite";
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before it is read.
  std::ofstream(text) << "this is no database, and it is long enough to have a header of sorts.....\n";
  EXPECT_NE(record::ReadStoreStatus(text).error, "");
}

TEST(StoreStatus, AnOlderFileWithoutSetAsideIsReadWithNoneSetAside) {
  TempDir dir;
  const std::string path = dir.Path() + "/v1.sqlite";
  // e1 is uploaded and e2 is not. The NULL in last_error must read back as an empty string.
  ExecOn(path, std::string(kOlderTables) +
                   "CREATE TABLE uploads(event_id TEXT PRIMARY KEY, uploaded_ms INTEGER NOT NULL);"
                   "INSERT INTO uploads VALUES ('e1', 5000);"
                   "CREATE TABLE upload_state(id INTEGER PRIMARY KEY, last_upload_ms INTEGER, last_error TEXT,"
                   " last_error_ms INTEGER); INSERT INTO upload_state VALUES (1, 5000, NULL, 4000);");
  const record::StoreStatus st = record::ReadStoreStatus(path);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.events, 2);
  // Only e2 has no row in uploads, so it is the one pending and its time, 2000, is the oldest.
  EXPECT_EQ(st.pending, 1);
  EXPECT_EQ(st.oldestPendingMs, 2000);
  EXPECT_EQ(st.lastUploadMs, 5000);
  EXPECT_EQ(st.lastError, "");  // cleared by a later pass; its time stays
  EXPECT_EQ(st.lastErrorMs, 4000);
  // A missing set_aside table means none and is no error, unlike the tables in the test above.
  EXPECT_EQ(st.setAside, 0);
}

TEST(StoreStatus, SetAsideEventsAreCountedApartFromPendingUntilTheyAreUploaded) {
  TempDir dir;
  const std::string path = dir.Path() + "/bench.sqlite";
  const auto ids = BulkWrite(path, {.count = 5});
  // The ids are used by index below, so a short list has to end the test here.
  ASSERT_EQ(ids.size(), 5u);
  // e1 uploaded; e2 set aside twice (a later server schema refused it again); e3 set aside; e4 set
  // aside and then uploaded after all; e5 pending.
  ExecOn(path, "INSERT INTO uploads VALUES ('" + ids[0] + "', 10), ('" + ids[3] +
                   "', 50);"
                   "INSERT INTO set_aside (event_id, reason, set_aside_ms, server_schema, tool_version) VALUES"
                   " ('" +
                   ids[1] +
                   "', 'first refusal', 20, 3, '1.12'),"
                   " ('" +
                   ids[2] +
                   "', 'the chain breaks', 30, 3, '1.12'),"
                   " ('" +
                   ids[3] +
                   "', 'refused once', 40, 3, '1.12'),"
                   " ('" +
                   ids[1] + "', 'refused again', 35, 4, '1.12');");
  const record::StoreStatus st = record::ReadStoreStatus(path);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.events, 5);
  // Five events, less e1 and e4 uploaded, less e2 and e3 set aside, leave e5.
  EXPECT_EQ(st.pending, 1);
  // The table has four rows but two events count: e2 has two rows and is counted once, and e4's
  // row no longer matters since its upload.
  EXPECT_EQ(st.setAside, 2);
  // e4's row has the latest time, 40, but is passed over as uploaded. Of the others, e2's second
  // refusal at 35 is later than e3's at 30.
  EXPECT_EQ(st.lastSetAside, ids[1] + ": refused again");
}

}  // namespace
