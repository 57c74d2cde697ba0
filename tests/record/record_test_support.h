/*
 * Makes sample events, writes them into files with the older schema, and reads files back to check
 * them. ReadFile and IntegrityCheck open SQLite connections of their own and close them before
 * returning, so they see what is in the file and not what a Store holds in memory.
 * WriteVersion1File does its own chaining and inserting without a Store. Faults met in reading and
 * writing are reported through EXPECT, so the calling test is marked as failed but runs on.
 */
#pragma once
// Events and files for the record's tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "record/event.h"
#include "record/store.h"
#include "record/uuid.h"

// n shifts the time, and with it the id, by that many milliseconds and is also stored in the data,
// so events with rising n sort by id. All share one run_id. seq and the hashes are left for
// whoever chains the event.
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

// Every stored event of the file at path, read on a connection of its own; a read that ends
// early fails the test. mayBeUnmade: a file not made yet, or without its schema yet, holds none.
inline std::vector<record::StoredEvent> ReadFile(const std::string& path, bool mayBeUnmade = false) {
  // Opened read-only, a missing file is an error and is not created by the act of looking.
  sqlite3* db = nullptr;
  record::EventsRead read;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    read = record::ReadAllEvents(db);
  } else {
    read.error = "cannot open " + path;
  }
  // SQLite usually hands out a handle even when opening fails, and it must be closed then too; a
  // null one does no harm.
  sqlite3_close_v2(db);
  // The first text is the one set above, the second is SQLite's own message for a file without the
  // schema.
  const bool unmade = read.error.starts_with("cannot open") || read.error.starts_with("no such table");
  if (!(mayBeUnmade && unmade)) {
    EXPECT_EQ(read.error, "") << path;
  }
  // events is a member of a local and would be copied without the move.
  return std::move(read.events);
}

// A file as version 1 of the schema made it (before the chain id and the position column).
inline constexpr const char* kVersion1Schema =
    "CREATE TABLE events(event_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL, station TEXT NOT NULL,"
    " seq INTEGER NOT NULL, time_ms INTEGER NOT NULL, time_zone TEXT NOT NULL, tool_version TEXT NOT NULL,"
    " tool_build TEXT NOT NULL, operator TEXT NOT NULL, type TEXT NOT NULL, data TEXT NOT NULL,"
    " prev_hash TEXT NOT NULL, hash TEXT NOT NULL, body TEXT NOT NULL, UNIQUE(station, seq));"
    "CREATE INDEX events_run ON events(run_id);"
    "CREATE INDEX events_time ON events(time_ms);"
    "CREATE INDEX events_serial ON events(json_extract(data, '$.serial'));"
    "CREATE TABLE run_facts(station TEXT NOT NULL, seq INTEGER NOT NULL, run_id TEXT NOT NULL,"
    " operator TEXT NOT NULL, time_zone TEXT NOT NULL, type TEXT NOT NULL, time_ms INTEGER NOT NULL,"
    " serial TEXT, test TEXT, outcome TEXT, PRIMARY KEY(station, seq)) WITHOUT ROWID;"
    "CREATE TRIGGER events_run_facts AFTER INSERT ON events"
    " WHEN NEW.type IN ('run_started', 'serial_number_written', 'test_result') BEGIN"
    " INSERT INTO run_facts VALUES (NEW.station, NEW.seq, NEW.run_id, NEW.operator, NEW.time_zone, NEW.type,"
    " NEW.time_ms, CASE WHEN json_valid(NEW.data) AND NEW.type != 'test_result'"
    " THEN json_extract(NEW.data, '$.serial') END,"
    " CASE WHEN json_valid(NEW.data) AND NEW.type = 'test_result' THEN json_extract(NEW.data, '$.test') END,"
    " CASE WHEN json_valid(NEW.data) AND NEW.type = 'test_result' THEN json_extract(NEW.data, '$.outcome') END);"
    " END;"
    "CREATE TRIGGER events_no_update BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'events are append-only'); END;"
    "CREATE TRIGGER events_no_delete BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'events are append-only'); END;"
    "CREATE TABLE uploads(event_id TEXT PRIMARY KEY, uploaded_ms INTEGER NOT NULL);"
    "CREATE TABLE upload_state(id INTEGER PRIMARY KEY CHECK (id = 1), last_upload_ms INTEGER,"
    " last_error TEXT, last_error_ms INTEGER);"
    "INSERT INTO upload_state(id) VALUES (1);"
    "PRAGMA user_version = 1;";

// Writes events into a version-1 file as that version did: chained per station, no chain id.
// Returns the events as written.
inline std::vector<record::Event> WriteVersion1File(const std::string& path, std::vector<record::Event> events) {
  // The path must not hold a file with these tables yet, or creating them fails.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, kVersion1Schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The last seq and hash of each station. A station seen for the first time gets {0, ""}, which
  // starts a chain: stations A, B, A are given seq 1, 1, 2.
  std::map<std::string, std::pair<std::int64_t, std::string>> tips;
  for (record::Event& e : events) {
    auto& tip = tips[e.station];
    const std::string body = record::Chain(e, tip.first, tip.second);
    tip = {e.seq, e.hash};
    sqlite3_stmt* insert = nullptr;
    // No columns are named, so the 14 values must be bound in the order of the schema: three
    // texts, two integers, nine texts. Parameters count from 1.
    sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    int i = 1;
    for (const std::string* t : {&e.event_id, &e.run_id, &e.station}) {
      sqlite3_bind_text(insert, i++, t->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(insert, i++, e.seq);
    sqlite3_bind_int64(insert, i++, e.time_ms);
    const std::string data = record::Canonical(e.data);
    // The list's type is spelled out because data and body are const and the event's fields are
    // not, so it could not be deduced.
    for (const std::string* t :
         std::initializer_list<const std::string*>{&e.time_zone, &e.tool_version, &e.tool_build, &e.operator_name,
                                                   &e.type, &data, &e.prev_hash, &e.hash, &body}) {
      sqlite3_bind_text(insert, i++, t->c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
  return events;
}

// Gives "ok" for a sound file, otherwise the first fault SQLite lists. The file is not created if
// missing; the verdict then stays "cannot open", as it does when the check itself cannot run.
inline std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return verdict;
}
