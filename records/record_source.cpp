#include "records/record_source.h"

#include <sqlite3.h>

#include <cstdlib>
#include <vector>

#include "record/pg_connection.h"

namespace records {

namespace {

constexpr const char* kEventColumns =
    "event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator, type, data, "
    "prev_hash, hash, body";

// The fact columns; SQLite reads JSON fields only from data that is JSON, so a damaged row gives
// nulls there instead of ending the walk. For yield the bench file's run_facts table holds the
// same facts of the events yield needs, far smaller than the events.
constexpr const char* kLocalFacts =
    "SELECT run_id, station, operator, time_zone, type, time_ms,"
    " CASE WHEN type IN ('run_started', 'serial_number_written') AND json_valid(data)"
    "  THEN json_extract(data, '$.serial') END,"
    " CASE WHEN type = 'run_started' AND json_valid(data) THEN json_extract(data, '$.firmware_version') END,"
    " CASE WHEN type = 'test_result' AND json_valid(data) THEN json_extract(data, '$.test') END,"
    " CASE WHEN type = 'test_result' AND json_valid(data) THEN json_extract(data, '$.outcome') END,";
constexpr const char* kLocalEndReason =
    " CASE WHEN type = 'run_ended' AND json_valid(data) THEN json_extract(data, '$.reason') END FROM events";
constexpr const char* kServerFacts =
    "SELECT run_id, station, operator, time_zone, type, time_ms,"
    " CASE WHEN type IN ('run_started', 'serial_number_written') THEN data->>'serial' END,"
    " CASE WHEN type = 'run_started' THEN data->>'firmware_version' END,"
    " CASE WHEN type = 'test_result' THEN data->>'test' END,"
    " CASE WHEN type = 'test_result' THEN data->>'outcome' END,";
constexpr const char* kServerEndReason = " CASE WHEN type = 'run_ended' THEN data->>'reason' END FROM hbcal.events";

std::string FactsQuery(const char* select, const char* end_reason, const char* table, Facts which,
                       const char* order) {
  if (which == Facts::kAll) return std::string(select) + end_reason + order;
  return std::string(select) + " NULL FROM " + table + " WHERE type IN " + kYieldTypes + order;
}

// A row's columns as text or null, whichever store it came from.
struct Columns {
  std::function<const char*(int)> text;
  std::int64_t Int(int i) const {
    const char* t = text(i);
    return t ? std::strtoll(t, nullptr, 10) : 0;
  }
  std::string Str(int i) const {
    const char* t = text(i);
    return t ? t : "";
  }
  std::string_view View(int i) const {
    const char* t = text(i);
    return t ? std::string_view(t) : std::string_view();
  }
  std::optional<std::string_view> Opt(int i) const {
    const char* t = text(i);
    return t ? std::optional<std::string_view>(t) : std::nullopt;
  }
};

EventRow EventFrom(const Columns& c) {
  return EventRow{c.Str(0), c.Str(1), c.Str(2), c.Int(3), c.Int(4), c.Str(5), c.Str(6),
                  c.Str(7), c.Str(8), c.Str(9), c.Str(10), c.Str(11), c.Str(12), c.Str(13)};
}

FactRow FactFrom(const Columns& c) {
  return FactRow{c.View(0), c.View(1), c.View(2), c.View(3), c.View(4), c.Int(5),
                 c.Opt(6), c.Opt(7), c.Opt(8), c.Opt(9), c.Opt(10)};
}

class LocalRecord : public RecordSource {
 public:
  explicit LocalRecord(sqlite3* db) : db_(db) {}
  ~LocalRecord() override { sqlite3_close(db_); }

  bool ForEachEvent(const std::function<bool(const EventRow&)>& visit, std::string* error) override {
    const std::string sql = std::string("SELECT ") + kEventColumns + " FROM events ORDER BY station, seq";
    return Walk(sql.c_str(), [&](const Columns& c) { return visit(EventFrom(c)); }, error);
  }
  bool ForEachFact(const std::function<bool(const FactRow&)>& visit, std::string* error, Facts which) override {
    const std::string sql = LocalFactsQuery(which, HasRunFacts());
    return Walk(sql.c_str(), [&](const Columns& c) { return visit(FactFrom(c)); }, error);
  }

 private:
  bool HasRunFacts() {
    return sqlite3_table_column_metadata(db_, "main", "run_facts", "outcome", nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
  }
  bool Walk(const char* sql, const std::function<bool(const Columns&)>& visit, std::string* error) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      return false;
    }
    const Columns columns{[stmt](int i) { return reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)); }};
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!visit(columns)) break;
    }
    const bool ok = step == SQLITE_ROW || step == SQLITE_DONE;
    if (!ok) *error = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return ok;
  }

  sqlite3* db_;
};

constexpr int kFetchRows = 5000;

class ServerRecord : public RecordSource {
 public:
  explicit ServerRecord(std::unique_ptr<record::PgConnection> conn) : conn_(std::move(conn)) {}

  bool ForEachEvent(const std::function<bool(const EventRow&)>& visit, std::string* error) override {
    const std::string sql = std::string("SELECT ") + kEventColumns +
                            " FROM hbcal.events ORDER BY station COLLATE \"C\", seq";
    return Walk(sql, [&](const Columns& c) { return visit(EventFrom(c)); }, error);
  }
  bool ForEachFact(const std::function<bool(const FactRow&)>& visit, std::string* error, Facts which) override {
    const std::string sql = FactsQuery(kServerFacts, kServerEndReason, "hbcal.events", which,
                                       " ORDER BY station COLLATE \"C\", seq");
    return Walk(sql, [&](const Columns& c) { return visit(FactFrom(c)); }, error);
  }

 private:
  // Through a cursor, kFetchRows at a time, in one read-only transaction.
  bool Walk(const std::string& sql, const std::function<bool(const Columns&)>& visit, std::string* error) {
    if (!conn_->Exec("BEGIN READ ONLY", error)) return false;
    bool ok = conn_->Exec(("DECLARE rows NO SCROLL CURSOR FOR " + sql).c_str(), error);
    const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM rows";
    for (bool more = ok; more;) {
      record::PgResult rows = conn_->Query(fetch.c_str(), {}, error);
      if (!rows) {
        ok = false;
        break;
      }
      PGresult* r = rows.get();
      int row = 0;
      const Columns columns{[r, &row](int i) { return PQgetisnull(r, row, i) ? nullptr : PQgetvalue(r, row, i); }};
      const int n = PQntuples(r);
      for (; row < n && more; ++row) more = visit(columns);
      more = more && n == kFetchRows;
    }
    std::string ignored;
    conn_->Exec("ROLLBACK", &ignored);
    return ok;
  }

  std::unique_ptr<record::PgConnection> conn_;
};

}  // namespace

std::string LocalFactsQuery(Facts which, bool with_run_facts) {
  if (which == Facts::kForYield && with_run_facts) {
    return "SELECT run_id, station, operator, time_zone, type, time_ms, serial, NULL, test, outcome, NULL"
           " FROM run_facts ORDER BY station, seq";
  }
  return FactsQuery(kLocalFacts, kLocalEndReason, "events", which, " ORDER BY station, seq");
}

std::unique_ptr<RecordSource> OpenLocalRecord(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  // Opening is lazy: read the schema now, so that a file that is no record says so here.
  if (sqlite3_exec(db, "SELECT 1 FROM events LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = path + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<LocalRecord>(db);
}

std::unique_ptr<RecordSource> OpenServerRecord(const std::string& url, std::string* error) {
  auto conn = record::PgConnection::Connect(url, error);
  if (!conn) return nullptr;
  return std::make_unique<ServerRecord>(std::move(conn));
}

}  // namespace records
