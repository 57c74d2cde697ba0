#pragma once
// Events and files for the record's tests.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "record/event.h"
#include "record/store.h"
#include "record/uuid.h"

inline record::Event TestEvent(const std::string& station = "bench-1", int n = 0) {
  record::Event e;
  e.event_id = record::NewUuidV7(1700000000000 + n);
  e.run_id = "0190f5a3-7b00-7abc-8def-0123456789ab";
  e.station = station;
  e.time_ms = 1700000000000 + n;
  e.time_zone = "UTC";
  e.tool_version = "1.12";
  e.tool_build = "test";
  e.operator_name = "tester";
  e.type = "test_result";
  e.data = {{"n", n}};
  return e;
}

// Every stored event of the file at path, read on a connection of its own.
inline std::vector<record::StoredEvent> ReadFile(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<record::StoredEvent> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) rows = record::ReadAllEvents(db);
  sqlite3_close_v2(db);
  return rows;
}

inline std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return verdict;
}
