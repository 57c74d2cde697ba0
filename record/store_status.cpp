#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "record/sqlite_statement.h"
#include "record/store.h"

namespace record {

namespace {

// Reads one row of a read-only query; a query that fails makes the status an error, so that a
// damaged or foreign file is not shown as an empty record.
class StatusReader {
 public:
  StatusReader(sqlite3* db, StoreStatus& status) : db_(db), status_(status) {}

  // The row's integer in column 0 and, when text is given, its text in column 1; 0 and "" when
  // there is no row.
  std::int64_t One(const std::string& sql, std::string* text = nullptr) {
    if (!status_.error.empty()) return 0;
    SqliteStatement s(db_, sql.c_str());
    std::int64_t value = 0;
    const int step = s.Prepared() ? s.Step() : s.PrepareCode();
    if (step == SQLITE_ROW) {
      value = s.ColumnInt(0);
      if (text != nullptr) *text = s.ColumnText(1);
    } else if (step != SQLITE_DONE) {
      status_.error = sqlite3_errmsg(db_);
    }
    return value;
  }

  bool HasTable(const char* name) {
    return One(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + name + "'") > 0;
  }

 private:
  sqlite3* db_;
  StoreStatus& status_;
};

}  // namespace

StoreStatus ReadStoreStatus(const std::string& path) {
  StoreStatus st;
  std::error_code ec;
  st.exists = std::filesystem::exists(path, ec);
  if (!st.exists) return st;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    st.error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return st;
  }
  sqlite3_busy_timeout(db, 1000);
  StatusReader read(db, st);
  // A file from before set_aside (schema 1) is read as one with none set aside.
  const bool withSetAside = read.HasTable("set_aside");
  const std::string notUploaded = "NOT EXISTS (SELECT 1 FROM uploads u WHERE u.event_id = e.event_id)";
  const std::string notSetAside =
      withSetAside ? " AND NOT EXISTS (SELECT 1 FROM set_aside s WHERE s.event_id = e.event_id)" : "";
  const std::string pending = " FROM events e WHERE " + notUploaded + notSetAside;
  st.events = read.One("SELECT count(*) FROM events");
  st.pending = read.One("SELECT count(*)" + pending);
  st.oldestPendingMs = read.One("SELECT coalesce(min(e.time_ms), 0)" + pending);
  st.lastUploadMs = read.One("SELECT coalesce(last_upload_ms, 0) FROM upload_state WHERE id = 1");
  st.lastErrorMs = read.One(
      "SELECT coalesce(last_error_ms, 0), coalesce(last_error, '') FROM upload_state WHERE id = 1", &st.lastError);
  if (withSetAside) {
    const std::string setAside = " FROM set_aside s JOIN events e ON e.event_id = s.event_id WHERE " + notUploaded;
    st.setAside = read.One("SELECT count(DISTINCT s.event_id)" + setAside);
    read.One(
        "SELECT 0, s.event_id || ': ' || s.reason" + setAside + " ORDER BY s.set_aside_ms DESC, s.rowid DESC LIMIT 1",
        &st.lastSetAside);
  }
  sqlite3_close_v2(db);
  if (!st.error.empty()) st.events = st.pending = st.oldestPendingMs = st.lastUploadMs = st.setAside = 0;
  return st;
}

}  // namespace record
