#include <sqlite3.h>

#include <filesystem>

#include "record/store.h"

namespace record {

namespace {
std::int64_t One(sqlite3* db, const char* sql, std::string* text = nullptr) {
  sqlite3_stmt* s = nullptr;
  std::int64_t value = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    value = sqlite3_column_int64(s, 0);
    if (text != nullptr) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      *text = t != nullptr ? t : "";
    }
  }
  sqlite3_finalize(s);
  return value;
}
}  // namespace

StoreStatus ReadStoreStatus(const std::string& path) {
  StoreStatus st;
  std::error_code ec;
  st.exists = std::filesystem::exists(path, ec);
  if (!st.exists) return st;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    st.error = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return st;
  }
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &probe, nullptr) != SQLITE_OK) {
    st.error = sqlite3_errmsg(db);
    sqlite3_finalize(probe);
    sqlite3_close_v2(db);
    return st;
  }
  sqlite3_finalize(probe);
  st.events = One(db, "SELECT count(*) FROM events");
  const char* pending = "FROM events e WHERE NOT EXISTS (SELECT 1 FROM uploads u WHERE u.event_id = e.event_id)";
  st.pending = One(db, (std::string("SELECT count(*) ") + pending).c_str());
  st.oldestPendingMs = One(db, (std::string("SELECT coalesce(min(e.time_ms), 0) ") + pending).c_str());
  st.lastUploadMs = One(db, "SELECT coalesce(last_upload_ms, 0) FROM upload_state WHERE id = 1");
  st.lastErrorMs = One(db, "SELECT coalesce(last_error_ms, 0), coalesce(last_error, '') FROM upload_state WHERE id = 1",
                       &st.lastError);
  sqlite3_close_v2(db);
  return st;
}

}  // namespace record
