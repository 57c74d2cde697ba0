#include "records/record_source.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/run_facts.h"
#include "record/sqlite_statement.h"
#include "record/store.h"

namespace records {

namespace {

EventRow EventFrom(const Columns& c) {
  return EventRow{c.Str(0), c.Str(1), c.Str(2),  c.Int(3),  c.Int(4),  c.Str(5),  c.Str(6), c.Str(7),
                  c.Str(8), c.Str(9), c.Str(10), c.Str(11), c.Str(12), c.Str(13), c.Str(14)};
}

RunRow RunFrom(const Columns& c) {
  return RunRow{c.Str(kRunId),         c.Str(kRunStation),     c.Str(kRunOperator), c.Str(kRunTimeZone),
                c.Int(kRunStarted),    c.Int(kRunEnded),       c.Opt(kRunSerial),   c.Opt(kRunSerialRead),
                c.Str(kRunSerialText), c.OptInt(kRunFirmware), c.Str(kRunResult),   c.Opt(kRunEndedBy),
                c.Int(kRunEvents)};
}

RunWidths WidthsFrom(const Columns& c) {
  const auto at = [&c](int i) { return static_cast<std::size_t>(c.Int(kRunColumnCount + i)); };
  return RunWidths{at(0), at(1), at(2), at(3), at(4), at(5)};
}

ChainEndRow ChainEndFrom(const Columns& c) { return ChainEndRow{c.Str(0), c.Str(1), c.Int(2)}; }

std::string JsonArray(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How a record file keeps its events: with a chain column declared NOT NULL (the bench's file),
// with one that may hold NULL (a file made by another program), or without one (a file that no
// bench has opened since files have chain ids).
enum class ChainColumn { kNone, kNotNull, kNullable };

// The statements that walk the file's events in the canonical order, filtered by `filter` when it
// is not empty. With the chain column NOT NULL, as the bench's file has it, the older events and the
// chained ones are read apart, each in the order of its index (no sort of the record).
std::vector<std::string> LocalWalk(const std::string& filter, ChainColumn chain) {
  const std::string from = std::string("SELECT ") + kEventColumns + " FROM events";
  const std::string also = filter.empty() ? "" : " AND " + filter;
  switch (chain) {
    case ChainColumn::kNone:
      return {from + (filter.empty() ? "" : " WHERE " + filter) + " ORDER BY station, seq"};
    case ChainColumn::kNotNull:
      return {from + " WHERE chain = ''" + also + " ORDER BY station, seq",
              from + " WHERE chain <> ''" + also + " ORDER BY chain, seq"};
    case ChainColumn::kNullable:
      break;
  }
  return {from + (filter.empty() ? "" : " WHERE " + filter) +
          " ORDER BY chain, CASE WHEN chain = '' THEN station END, seq"};
}

// The SQLite functions the queries read a station's clock with (run_queries.h), from the C++ rules.
void WallToUtcFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* zones = static_cast<DayCutter*>(sqlite3_user_data(context));
  const auto* zone = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  sqlite3_result_int64(context, zones->UtcOfWallTime(sqlite3_value_int64(argv[0]), zone ? zone : std::string_view()));
}
void LocalDayFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* zones = static_cast<DayCutter*>(sqlite3_user_data(context));
  const auto* zone = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const std::string day = sqlite3_value_type(argv[0]) == SQLITE_NULL
                              ? "?"
                              : zones->LocalDate(sqlite3_value_int64(argv[0]), zone ? zone : std::string_view());
  sqlite3_result_text(context, day.c_str(), static_cast<int>(day.size()), SQLITE_TRANSIENT);
}

bool HasTable(sqlite3* db, const char* table) {
  return sqlite3_table_column_metadata(db, "main", table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}
bool HasColumn(sqlite3* db, const char* table, const char* column, int* not_null = nullptr) {
  return sqlite3_table_column_metadata(db, "main", table, column, nullptr, nullptr, not_null, nullptr, nullptr) ==
         SQLITE_OK;
}

class LocalRecord : public RecordSource {
 public:
  LocalRecord(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
    int not_null = 0;
    chain_ = !HasColumn(db, "events", "chain", &not_null) ? ChainColumn::kNone
             : not_null                                   ? ChainColumn::kNotNull
                                                          : ChainColumn::kNullable;
    for (const auto& [name, function] :
         {std::pair{"wall_to_utc", &WallToUtcFunction}, {"local_day", &LocalDayFunction}}) {
      sqlite3_create_function_v2(db_, name, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &zones_, function, nullptr, nullptr,
                                 nullptr);
    }
  }
  ~LocalRecord() override { sqlite3_close(db_); }

  // Where the file is not as the bench's file of this version has it, the queries read it through
  // what this connection makes in memory: the events with a chain column, and the runs.
  bool Prepare(std::string* error) {
    if (chain_ == ChainColumn::kNotNull) return true;
    const std::string chain = chain_ == ChainColumn::kNone ? "''" : "coalesce(chain, '')";
    const std::string view =
        "CREATE TEMP VIEW events AS SELECT event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
        " tool_build, operator, type, data, prev_hash, hash, body, " +
        chain + " AS chain FROM main.events";
    return Exec(view, error);
  }

  bool ChainEnds(const std::vector<std::string>& chains, const std::vector<std::string>& stations,
                 std::vector<ChainEndRow>* ends, std::string* error) override {
    const Query q{
        "SELECT chain, station, max(seq) FROM events WHERE chain IN (SELECT value FROM json_each(?1))"
        " OR station IN (SELECT value FROM json_each(?2)) GROUP BY 1, 2",
        {JsonArray(chains), JsonArray(stations)}};
    return Rows(
        q,
        [&](const Columns& c) {
          ends->push_back(ChainEndFrom(c));
          return true;
        },
        error);
  }
  bool HashesAt(const std::string& chain, const std::string& station, std::int64_t seq,
                std::vector<std::string>* hashes, std::string* error) override {
    if (!chain.empty() && chain_ == ChainColumn::kNone) return true;  // no chained events
    // Each in the terms of its index: a chain's (chain, seq), an older event's (station, seq).
    const Query q{chain.empty()
                      ? "SELECT hash FROM events WHERE chain = '' AND station = ?1 AND seq = CAST(?2 AS INTEGER)"
                      : "SELECT hash FROM events WHERE chain = ?1 AND chain <> '' AND seq = CAST(?2 AS INTEGER)",
                  {chain.empty() ? station : chain, std::to_string(seq)}};
    return Rows(
        q,
        [&](const Columns& c) {
          hashes->push_back(c.Str(0));
          return true;
        },
        error);
  }
  // The upload bookkeeping and the runs of the window (StatusQuery).
  bool ReadStatus(const Window& window, RecordStatus* s, std::string* error) {
    if (!HasTable(db_, "uploads") || !HasTable(db_, "upload_state")) {
      *error = "not a bench's record (no upload bookkeeping)";
      return false;
    }
    if (!RunsReadable(error)) return false;
    return Rows(
        StatusQuery(window, HasTable(db_, "set_aside")),
        [s](const Columns& c) {
          *s = RecordStatus{true,     c.Int(0), c.Int(1), c.Int(2), c.Int(3),
                            c.Int(4), c.Str(5), c.Int(6), c.Int(7), c.Str(8)};
          return false;
        },
        error);
  }
  // Checked on a connection of its own, which sees the file as it is.
  std::optional<std::string> DerivedFactsDifference() override {
    if (!HasTable(db_, "runs") && !HasTable(db_, "run_facts")) return std::nullopt;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      std::string why = std::string("the file cannot be opened again: ") + (db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close(db);
      return why;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::string difference = record::CheckDerivedFacts(db);
    sqlite3_close(db);
    return difference;
  }

 protected:
  Dialect SqlDialect() const override { return Dialect::kSqlite; }

  bool RunsReadable(std::string* error) override {
    if (runs_ready_ || HasTable(db_, "runs")) return runs_ready_ = true;
    // An older record: its runs made from its events, as an upgrade would make them.
    std::string table = record::RunsTableSql(Dialect::kSqlite, "runs");
    table.replace(0, std::strlen("CREATE TABLE"), "CREATE TEMP TABLE");
    runs_ready_ = Exec(table + record::FillRunsSql(Dialect::kSqlite, "events", "temp.runs"), error);
    if (!runs_ready_) *error = "the runs of this older record cannot be made: " + *error;
    return runs_ready_;
  }

  bool Rows(const Query& query, const std::function<bool(const Columns&)>& visit, std::string* error) override {
    return Statement(query.sql, query.params, visit, error) != kFailed;
  }

  bool Walk(const std::string& filter, const std::vector<std::string>& params,
            const std::function<bool(const Columns&)>& visit, std::string* error) override {
    for (const std::string& sql : LocalWalk(filter, chain_)) {
      const Step step = Statement(sql, params, visit, error);
      if (step == kFailed) return false;
      if (step == kStopped) break;
    }
    return true;
  }

 private:
  static constexpr int kBusyTimeoutMs = 5000;
  enum Step { kDone, kStopped, kFailed };

  bool Exec(const std::string& sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  // Runs one statement with the parameters given as text (SQLite compares a number column with a
  // text parameter as a number; the queries cast where they compute).
  Step Statement(const std::string& sql, const std::vector<std::string>& params,
                 const std::function<bool(const Columns&)>& visit, std::string* error) {
    record::SqliteStatement s(db_, sql.c_str());
    if (!s.Prepared()) {
      *error = sqlite3_errmsg(db_);
      return kFailed;
    }
    sqlite3_stmt* stmt = s.get();
    for (std::size_t i = 0; i < params.size() && i < static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
         ++i) {
      s.Text(static_cast<int>(i + 1), params[i]);
    }
    const Columns columns{[stmt](int i) { return reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)); }};
    int rc = SQLITE_DONE;
    bool more = true;
    while (more && (rc = s.Step()) == SQLITE_ROW) more = visit(columns);
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok) *error = sqlite3_errmsg(db_);  // before the statement is finalised, which would reset it
    return !ok ? kFailed : more ? kDone : kStopped;
  }

  sqlite3* db_;
  std::string path_;
  ChainColumn chain_ = ChainColumn::kNotNull;
  bool runs_ready_ = false;
  DayCutter zones_;
};

constexpr int kFetchRows = 5000;
constexpr const char* kNoLimit = "SET LOCAL statement_timeout = 0;";
// The runs made again from their events: PostgreSQL, estimating far fewer runs than there are,
// would hash the whole events table once for each group of facts (10,000,000 events: more than 12
// minutes, not done); by index look-ups, 4.4 minutes.
constexpr const char* kByIndex = "SET LOCAL enable_hashjoin = off; SET LOCAL enable_mergejoin = off;";

class ServerRecord : public RecordSource {
 public:
  ServerRecord(std::unique_ptr<record::PgConnection> conn, bool has_chain, bool has_runs, int schema)
      : conn_(std::move(conn)), chain_(has_chain ? "chain" : "''::text"), has_runs_(has_runs), schema_(schema) {}

  bool ChainEnds(const std::vector<std::string>& chains, const std::vector<std::string>& stations,
                 std::vector<ChainEndRow>* ends, std::string* error) override {
    const Query q{"SELECT " + chain_ + ", station, max(seq) FROM hbcal.events WHERE " + chain_ +
                      " IN (SELECT jsonb_array_elements_text($1::jsonb)) OR station COLLATE \"C\" IN"
                      " (SELECT jsonb_array_elements_text($2::jsonb)) GROUP BY 1, 2",
                  {JsonArray(chains), JsonArray(stations)}};
    return Rows(
        q,
        [&](const Columns& c) {
          ends->push_back(ChainEndFrom(c));
          return true;
        },
        error);
  }
  bool HashesAt(const std::string& chain, const std::string& station, std::int64_t seq,
                std::vector<std::string>* hashes, std::string* error) override {
    if (!chain.empty() && chain_ != "chain") return true;  // no chained events
    const Query q{chain.empty() ? "SELECT hash FROM hbcal.events WHERE " + chain_ +
                                      " = '' AND station COLLATE \"C\" = $1 AND seq = $2::bigint"
                                : "SELECT hash FROM hbcal.events WHERE chain = $1 AND chain <> '' AND seq = $2::bigint",
                  {chain.empty() ? station : chain, std::to_string(seq)}};
    return Rows(
        q,
        [&](const Columns& c) {
          hashes->push_back(c.Str(0));
          return true;
        },
        error);
  }
  std::optional<std::string> DerivedFactsDifference() override {
    if (!has_runs_) return std::nullopt;
    // Each check, in turn while none finds a difference: what the record keeps, its query (the
    // first difference: an id and, for a run's facts, what differs), and how that is said.
    struct Check {
      RunsKeep needs;
      std::string sql;
      std::function<std::string(const Columns&)> say;
      bool by_index = false;  // see kByIndex
    };
    const Check checks[] = {{RunsKeep::kFacts, record::RunsDifferSql(Dialect::kPostgres, "hbcal.events", "hbcal.runs"),
                             [](const Columns& c) { return "the run " + c.Str(0) + " " + c.Str(1); }, true},
                            {RunsKeep::kUnitPlaces, record::UnitPlacesDifferSql(),
                             [](const Columns& c) {
                               return "the run " + c.Str(0) +
                                      " has its unit's first run or pass not as its unit's runs give them";
                             }},
                            {RunsKeep::kDaySums, record::DaySumsDifferSql(), [](const Columns& c) {
                               return "the yield's sums of station " + c.Str(0) + " in zone " + c.Str(1) + " on " +
                                      c.Str(2) + " are not as its runs give them";
                             }}};
    std::string difference;
    for (const Check& check : checks) {
      if (!difference.empty() || Keeps() < check.needs) break;
      std::string error;
      const auto say = [&](const Columns& c) {
        difference = check.say(c);
        return false;
      };
      if (!Unlimited(check.sql, say, &error, check.by_index)) return "runs cannot be read: " + error;
    }
    return difference;
  }

 protected:
  Dialect SqlDialect() const override { return Dialect::kPostgres; }
  RunsKeep Keeps() const override {
    if (!has_runs_ || schema_ < record::kUnitsPlacedSchema) return RunsKeep::kFacts;
    return schema_ < record::kDaySumsSchema ? RunsKeep::kUnitPlaces : RunsKeep::kDaySums;
  }
  bool RunsReadable(std::string* error) override {
    if (has_runs_) return true;
    *error = "the server's schema (version " + std::to_string(schema_) +
             ") keeps no runs (hbcal.runs): the database's owner brings it up to date with hbcal-records init-server";
    return false;
  }
  bool Rows(const Query& query, const std::function<bool(const Columns&)>& visit, std::string* error) override {
    return query.summed ? AtOnce(query, visit, error) : Cursor(query.sql, query.params, visit, error);
  }
  // The canonical walk, in byte order as the file's SQLite sorts.
  bool Walk(const std::string& filter, const std::vector<std::string>& params,
            const std::function<bool(const Columns&)>& visit, std::string* error) override {
    const std::string sql = std::string("SELECT ") + kEventFields + ", " + chain_ + " FROM hbcal.events" +
                            (filter.empty() ? "" : " WHERE " + filter) + " ORDER BY " + chain_ +
                            " COLLATE \"C\", CASE WHEN " + chain_ + " = '' THEN station END COLLATE \"C\", seq";
    return Cursor(sql, params, visit, error);
  }

 private:
  // Through a cursor, kFetchRows at a time, in one read-only transaction.
  bool Cursor(const std::string& sql, const std::vector<std::string>& params,
              const std::function<bool(const Columns&)>& visit, std::string* error, const std::string& settings = {}) {
    if (!conn_->Exec("BEGIN READ ONLY", error)) return false;
    if (!settings.empty() && !conn_->Exec(settings.c_str(), error)) {
      std::string ignored;
      conn_->Exec("ROLLBACK", &ignored);
      return false;
    }
    bool ok = conn_->Exec(("DECLARE rows NO SCROLL CURSOR FOR " + sql).c_str(), params, error);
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

  // A check of the whole record that verify asks for: over a line's years it may take minutes, so
  // neither side limits it (the connection's keepalives still notice a server gone). Through a
  // cursor, as before the limit was lifted: PostgreSQL plans it for its first rows.
  bool Unlimited(const std::string& sql, const std::function<bool(const Columns&)>& visit, std::string* error,
                 bool by_index) {
    conn_->SetQueryLimit(std::chrono::milliseconds::zero());
    const bool ok = Cursor(sql, {}, visit, error, std::string(kNoLimit) + (by_index ? kByIndex : ""));
    conn_->SetQueryLimit(record::kDefaultQueryLimit);
    return ok;
  }

  // In one statement, its rows at once.
  bool AtOnce(const Query& query, const std::function<bool(const Columns&)>& visit, std::string* error) {
    record::PgResult rows = conn_->Query(query.sql.c_str(), query.params, error);
    if (!rows) return false;
    PGresult* r = rows.get();
    int row = 0;
    const Columns columns{[r, &row](int i) { return PQgetisnull(r, row, i) ? nullptr : PQgetvalue(r, row, i); }};
    for (const int n = PQntuples(r); row < n; ++row) {
      if (!visit(columns)) break;
    }
    return true;
  }

  std::unique_ptr<record::PgConnection> conn_;
  std::string chain_;  // the chain column, or '' on a server whose schema has none
  bool has_runs_;
  int schema_;
};

// Why path is no record file that can be opened, in a person's words; empty when it may be one.
std::string WhyNoFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return {};
}

// The file opened read-only and read far enough to know it is a record of a schema this program
// reads; null with *error otherwise.
sqlite3* OpenRecordFile(const std::string& path, std::string* error) {
  if (std::string why = WhyNoFile(path); !why.empty()) {
    *error = path + ": " + why;
    return nullptr;
  }
  sqlite3* db = nullptr;
  const auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    sqlite3_close(db);
    return nullptr;
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return fail(db ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_busy_timeout(db, 5000);
  // Opening is lazy: read the schema now, so that a file that is no record says so here.
  int rc = SQLITE_OK;
  std::int64_t version = 0;
  {
    record::SqliteStatement s(db, "PRAGMA user_version");
    rc = s.Prepared() ? s.Step() : s.PrepareCode();
    if (rc == SQLITE_ROW) version = s.ColumnInt(0);
  }  // finalised: the connection's error code is then the one read below
  if ((sqlite3_extended_errcode(db) & 0xFF) == SQLITE_NOTADB) return fail("not a record (not an SQLite file)");
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  if (!HasTable(db, "events")) return fail("not a record (no events table)");
  if (version > record::kSchemaVersion) {
    return fail("made by a newer hbcal (record schema " + std::to_string(version) + "; this hbcal-records reads " +
                std::to_string(record::kSchemaVersion) + " and older)");
  }
  return db;
}

}  // namespace

bool RecordSource::ForEachRun(const RunFilter& filter, bool widths,
                              const std::function<bool(const RunRow&, const RunWidths&)>& visit, std::string* error) {
  if (!RunsReadable(error)) return false;
  const RunWidths none;
  return Rows(
      RunsQuery(SqlDialect(), filter, widths),
      [&](const Columns& c) { return visit(RunFrom(c), widths ? WidthsFrom(c) : none); }, error);
}

bool RecordSource::Yield(YieldGroup by, const RunFilter& filter, std::vector<YieldRow>* rows, std::string* error) {
  if (!RunsReadable(error)) return false;
  return Rows(
      YieldQuery(SqlDialect(), by, filter, Keeps()),
      [&](const Columns& c) {
        const bool total = c.Int(1) != 0;
        rows->push_back(
            YieldRow{total ? "total" : c.Str(0), c.Int(2), c.Int(3), c.Int(4), c.Int(5), c.Int(6), c.Int(7), total});
        return true;
      },
      error);
}

bool RecordSource::Select(const std::function<Query(Dialect)>& make, const std::function<bool(const Columns&)>& visit,
                          std::string* error) {
  if (!RunsReadable(error)) return false;
  return Rows(make(SqlDialect()), visit, error);
}

bool RecordSource::ForEachUnitEvent(const std::string& serial, const Window& window,
                                    const std::function<bool(const EventRow&)>& visit, std::string* error) {
  if (!RunsReadable(error)) return false;
  return Rows(
      HistoryQuery(SqlDialect(), serial, window), [&](const Columns& c) { return visit(EventFrom(c)); }, error);
}

bool RecordSource::ForEachEvent(const std::function<bool(const EventRow&)>& visit, std::string* error,
                                const Window& window) {
  std::vector<std::string> params;
  const std::string filter = RunStartedIn(SqlDialect(), window, "run_id", &params);
  if (!filter.empty() && !RunsReadable(error)) return false;
  return Walk(
      filter, params, [&](const Columns& c) { return visit(EventFrom(c)); }, error);
}

std::unique_ptr<RecordSource> OpenLocalRecord(const std::string& path, std::string* error) {
  sqlite3* db = OpenRecordFile(path, error);
  if (db == nullptr) return nullptr;
  auto record = std::make_unique<LocalRecord>(db, path);
  if (!record->Prepare(error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  return record;
}

std::unique_ptr<RecordSource> OpenServerRecord(const std::string& url, std::string* error) {
  auto conn = record::PgConnection::Connect(url, error);
  if (!conn) return nullptr;
  // Reading only: every transaction on this connection is read-only, whatever the role may do.
  // No just-in-time compiling: it costs the reads' queries more than it saves them (0.6 s of a
  // yield over 1,000,000 runs).
  if (!conn->Exec("SET default_transaction_read_only = on", {}, error) || !conn->Exec("SET jit = off", {}, error)) {
    return nullptr;
  }
  // A server whose schema predates chain ids has no chain column: its events are all older ones.
  // One whose schema predates runs can be walked (export, verify), not read by runs.
  record::PgResult layout = conn->Query(
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass('hbcal.events')"
      " AND attname = 'chain' AND NOT attisdropped), to_regclass('hbcal.runs') IS NOT NULL,"
      " (SELECT max(version) FROM hbcal.schema_version)",
      {}, error);
  if (!layout) return nullptr;
  const auto flag = [&layout](int column) { return std::string_view(PQgetvalue(layout.get(), 0, column)) == "t"; };
  const int schema = std::atoi(PQgetvalue(layout.get(), 0, 2));
  return std::make_unique<ServerRecord>(std::move(conn), flag(0), flag(1), schema);
}

bool ReadRecordStatus(const std::string& path, const Window& window, RecordStatus* status, std::string* error) {
  *status = RecordStatus{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // not made yet
  sqlite3* db = OpenRecordFile(path, error);
  if (db == nullptr) return false;
  status->exists = true;
  LocalRecord file(db, path);
  if (file.Prepare(error) && file.ReadStatus(window, status, error)) return true;
  *error = path + ": " + *error;
  return false;
}

}  // namespace records
