#include "record/store.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "record/clock.h"
#include "record/run_facts.h"
#include "record/sqlite_statement.h"
#include "record/uuid.h"

namespace record {

namespace {

// Version 1's schema. A released step is never changed: a new file is made by running every
// step in turn.
constexpr const char* kVersion1 =
    "CREATE TABLE events("
    "  event_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL, station TEXT NOT NULL, seq INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL, time_zone TEXT NOT NULL, tool_version TEXT NOT NULL, tool_build TEXT NOT NULL,"
    "  operator TEXT NOT NULL, type TEXT NOT NULL, data TEXT NOT NULL, prev_hash TEXT NOT NULL,"
    "  hash TEXT NOT NULL, body TEXT NOT NULL, UNIQUE(station, seq));"
    "CREATE INDEX events_run ON events(run_id);"
    "CREATE INDEX events_time ON events(time_ms);"
    "CREATE INDEX events_serial ON events(json_extract(data, '$.serial'));"
    // What hbcal-records yield reads of each run, kept beside the events by a trigger in the same
    // transaction, so that yield reads a few dozen bytes an event and not the whole record.
    "CREATE TABLE run_facts(station TEXT NOT NULL, seq INTEGER NOT NULL, run_id TEXT NOT NULL,"
    "  operator TEXT NOT NULL, time_zone TEXT NOT NULL, type TEXT NOT NULL, time_ms INTEGER NOT NULL,"
    "  serial TEXT, test TEXT, outcome TEXT, PRIMARY KEY(station, seq)) WITHOUT ROWID;"
    "CREATE TRIGGER events_run_facts AFTER INSERT ON events"
    "  WHEN NEW.type IN ('run_started', 'serial_number_written', 'test_result') BEGIN"
    "  INSERT INTO run_facts VALUES (NEW.station, NEW.seq, NEW.run_id, NEW.operator, NEW.time_zone, NEW.type,"
    "    NEW.time_ms, CASE WHEN json_valid(NEW.data) AND NEW.type != 'test_result'"
    "      THEN json_extract(NEW.data, '$.serial') END,"
    "    CASE WHEN json_valid(NEW.data) AND NEW.type = 'test_result' THEN json_extract(NEW.data, '$.test') END,"
    "    CASE WHEN json_valid(NEW.data) AND NEW.type = 'test_result' THEN json_extract(NEW.data, '$.outcome') END);"
    "  END;"
    "CREATE TRIGGER events_no_update BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'events are append-only'); END;"
    "CREATE TRIGGER events_no_delete BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'events are append-only'); END;"
    "CREATE TABLE uploads(event_id TEXT PRIMARY KEY, uploaded_ms INTEGER NOT NULL);"
    "CREATE TABLE upload_state(id INTEGER PRIMARY KEY CHECK (id = 1), last_upload_ms INTEGER,"
    "  last_error TEXT, last_error_ms INTEGER);"
    "INSERT INTO upload_state(id) VALUES (1);";

// The facts of the events a run's result and unit come from, as run_facts holds them (version 1's
// run_facts has the columns from station on). The trigger that fills run_facts and the check that
// verify makes both read them through this one query.
constexpr const char* kFactColumns =
    "station, seq, run_id, operator, time_zone, type, time_ms,"
    " CASE WHEN json_valid(data) AND type != 'test_result' THEN json_extract(data, '$.serial') END,"
    " CASE WHEN json_valid(data) AND type = 'test_result' THEN json_extract(data, '$.test') END,"
    " CASE WHEN json_valid(data) AND type = 'test_result' THEN json_extract(data, '$.outcome') END";
constexpr const char* kFactEvents =
    " FROM events WHERE type IN ('run_started', 'serial_number_written', 'test_result')";
std::string RunFactsOfEvents(bool version1 = false) {
  return std::string("SELECT ") + (version1 ? "" : "position, chain, ") + kFactColumns + kFactEvents;
}

// A trigger that makes a table refuse one kind of change.
std::string Refuse(const std::string& table, const char* change, const char* text) {
  return "CREATE TRIGGER " + table + "_no_" + change + " BEFORE " + change + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, '" + text + "'); END;";
}
std::string AppendOnly(const std::string& table, const char* text) {
  return Refuse(table, "UPDATE", text) + Refuse(table, "DELETE", text);
}

// Version 2: the order of writing as a column of its own (a VACUUM may renumber plain rowids), the
// file's chain id on every event written from now on, the derived tables append-only too, and the
// events the records server refused.
std::string Version2Sql() {
  return std::string(
             "DROP TRIGGER events_run_facts; DROP TRIGGER events_no_update; DROP TRIGGER events_no_delete;"
             "CREATE TABLE events_v2(position INTEGER PRIMARY KEY,"
             "  event_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL, station TEXT NOT NULL, seq INTEGER NOT NULL,"
             "  time_ms INTEGER NOT NULL, time_zone TEXT NOT NULL, tool_version TEXT NOT NULL,"
             "  tool_build TEXT NOT NULL, operator TEXT NOT NULL, type TEXT NOT NULL, data TEXT NOT NULL,"
             "  prev_hash TEXT NOT NULL, hash TEXT NOT NULL, body TEXT NOT NULL, chain TEXT NOT NULL DEFAULT '');"
             "INSERT INTO events_v2 SELECT rowid, event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
             "  tool_build, operator, type, data, prev_hash, hash, body, '' FROM events ORDER BY rowid;"
             "DROP TABLE events;"
             "ALTER TABLE events_v2 RENAME TO events;"
             "CREATE UNIQUE INDEX events_chain_seq ON events(chain, seq) WHERE chain <> '';"
             "CREATE UNIQUE INDEX events_station_seq ON events(station, seq) WHERE chain = '';"
             "CREATE INDEX events_run ON events(run_id);"
             "CREATE INDEX events_time ON events(time_ms);"
             "CREATE INDEX events_serial ON events(json_extract(data, '$.serial'));"
             "DROP TABLE run_facts;"
             "CREATE TABLE run_facts(position INTEGER PRIMARY KEY, chain TEXT NOT NULL, station TEXT NOT NULL,"
             "  seq INTEGER NOT NULL, run_id TEXT NOT NULL, operator TEXT NOT NULL, time_zone TEXT NOT NULL,"
             "  type TEXT NOT NULL, time_ms INTEGER NOT NULL, serial TEXT, test TEXT, outcome TEXT);"
             "CREATE INDEX run_facts_order ON run_facts(station, chain, seq);") +
         "INSERT INTO run_facts " + RunFactsOfEvents() + " ORDER BY position;" +
         "CREATE TRIGGER events_run_facts AFTER INSERT ON events"
         "  WHEN NEW.type IN ('run_started', 'serial_number_written', 'test_result') BEGIN"
         "  INSERT INTO run_facts " +
         RunFactsOfEvents() + " AND position = NEW.position; END;" + AppendOnly("events", "events are append-only") +
         AppendOnly("run_facts", "run facts are kept from the events and are append-only") +
         AppendOnly("uploads", "uploads are append-only") +
         "CREATE TABLE set_aside(event_id TEXT NOT NULL, reason TEXT NOT NULL, set_aside_ms INTEGER NOT NULL,"
         "  server_schema INTEGER NOT NULL, tool_version TEXT NOT NULL,"
         "  PRIMARY KEY(event_id, server_schema, tool_version));" +
         AppendOnly("set_aside", "set-aside events are append-only") +
         "CREATE TABLE file_chain(id INTEGER PRIMARY KEY CHECK (id = 1), chain TEXT NOT NULL);"
         "INSERT INTO file_chain VALUES (1, ?1);" +  // bound by the step: the new chain id
         AppendOnly("file_chain", "the chain id of a record never changes");
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int UserVersion(sqlite3* db, int& version) {
  SqliteStatement s(db, "PRAGMA user_version");
  if (!s.Prepared()) return s.PrepareCode();
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return rc;
  version = static_cast<int>(s.ColumnInt(0));
  return SQLITE_OK;
}

// Runs one schema step: several statements; a "?1" in the last ones takes `chain`.
int RunStep(sqlite3* db, const std::string& sql, const std::string& chain) {
  const char* next = sql.c_str();
  while (*next != '\0') {
    SqliteStatement s(db, next, &next);
    if (!s.Prepared()) return s.PrepareCode();
    if (s.get() == nullptr) continue;  // blanks after the last statement
    if (sqlite3_bind_parameter_count(s.get()) > 0) s.Text(1, chain);
    const int rc = s.Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return rc;
  }
  return SQLITE_OK;
}

// Version 3: one row of facts per run, kept by a trigger as each event is written, made for the
// events already there; it takes the place of version 1's facts per event.
std::string Version3Sql() {
  return RunsTableSql(Dialect::kSqlite, "runs") + FillRunsSql(Dialect::kSqlite, "events", "runs") + ";" +
         FoldTriggerSql(Dialect::kSqlite) + RunsGuardSql(Dialect::kSqlite) +
         "DROP TRIGGER events_run_facts; DROP TRIGGER run_facts_no_UPDATE; DROP TRIGGER run_facts_no_DELETE;"
         "DROP TABLE run_facts;";
}

std::string StepSql(int from) {
  switch (from) {
    case 0:
      return kVersion1;
    case 1:
      return Version2Sql();
    default:
      return Version3Sql();
  }
}

// One step at a time, each in its own transaction. The version is read again inside the
// transaction: another process may have made or upgraded the file since this one looked. On a
// failure, *message is SQLite's text for it (the rollback clears the connection's).
int Upgrade(sqlite3* db, int& version, std::string* message) {
  for (;;) {
    if (int rc = Exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
      *message = sqlite3_errmsg(db);
      return sqlite3_extended_errcode(db);
    }
    int rc = UserVersion(db, version);
    if (rc == SQLITE_OK && version >= kSchemaVersion) return Exec(db, "COMMIT");
    if (rc == SQLITE_OK) rc = RunStep(db, StepSql(version), NewUuidV7(NowMs()));
    const std::string bump = "PRAGMA user_version = " + std::to_string(version + 1);
    if (rc == SQLITE_OK) rc = Exec(db, bump.c_str());
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
      const int keep = sqlite3_extended_errcode(db);
      *message = sqlite3_errmsg(db);
      Exec(db, "ROLLBACK");
      return keep != SQLITE_OK ? keep : rc;
    }
  }
}

}  // namespace

const char* CauseName(Cause cause) {
  switch (cause) {
    case Cause::None:
      return "none";
    case Cause::ReadOnly:
      return "read-only";
    case Cause::Full:
      return "full";
    case Cause::Locked:
      return "locked";
    case Cause::Corrupt:
      return "corrupt";
    case Cause::NewerSchema:
      return "newer schema";
    case Cause::Unwritable:
      return "unwritable";
  }
  return "unwritable";
}

Cause ClassifyFailure(int code, int err) {
  if (err == ENOSPC || err == EFBIG || err == EDQUOT) return Cause::Full;
  switch (code & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return Cause::ReadOnly;
    case SQLITE_FULL:
      return Cause::Full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Cause::Locked;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Cause::Corrupt;
    default:
      break;
  }
  if (err == EACCES || err == EROFS || err == EPERM) return Cause::ReadOnly;
  return Cause::Unwritable;
}

StoreResult Store::Failure(int code) const {
  const int err = sqlite3_system_errno(db_);
  std::string detail = sqlite3_errmsg(db_);
  if (err != 0) detail += std::string(" (") + std::strerror(err) + ")";
  return {ClassifyFailure(code, err), detail};
}

Store::~Store() { sqlite3_close_v2(db_); }

namespace {

// Makes each missing directory of dir with mode 0700 (the process's umask is left alone: other
// threads may be making files of their own).
std::error_code MakePrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return ec;
  if (ec = MakePrivateDirectories(dir.parent_path()); ec) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// A directory whose new files take its group (set-group-ID) is a record shared by the operators
// of that group: the file is made group-writable. Elsewhere it is the user's own.
mode_t NewFileMode(const std::filesystem::path& dir) {
  struct stat st {};
  const bool shared = ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && (st.st_mode & S_ISGID) != 0;
  return shared ? 0660 : 0600;
}

// Makes the file when it is missing, with the mode for its directory, so that a directory that
// may not be written is told as such (SQLite's own attempt ends on a later error number).
StoreResult MakeFile(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (const std::error_code ec = MakePrivateDirectories(dir); ec) {
    return {ClassifyFailure(SQLITE_CANTOPEN, ec.value()), "cannot make " + dir.string() + ": " + ec.message()};
  }
  const mode_t mode = NewFileMode(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::fchmod(fd, mode);  // the umask may have taken the group's bits
    ::close(fd);
    return {};
  }
  if (errno == EEXIST && ::access(path.c_str(), R_OK | W_OK) == 0) return {};
  const int err = errno == EEXIST ? EACCES : errno;
  return {ClassifyFailure(SQLITE_CANTOPEN, err), "cannot open " + path + ": " + std::strerror(err)};
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, StoreResult& result, int busyTimeoutMs) {
  result = MakeFile(path);
  if (!result.Ok()) return nullptr;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<Store> store(new Store(db));
  if (rc != SQLITE_OK) {
    result = store->Failure(sqlite3_extended_errcode(db));
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  int version = 0;
  int step = Exec(db, "PRAGMA journal_mode=WAL");
  if (step == SQLITE_OK) step = Exec(db, "PRAGMA synchronous=FULL");
  if (step == SQLITE_OK) step = UserVersion(db, version);
  std::string upgradeMessage;
  if (step == SQLITE_OK && version < kSchemaVersion) step = Upgrade(db, version, &upgradeMessage);
  if (step == SQLITE_OK && version > kSchemaVersion) {
    result = {Cause::NewerSchema, "schema version " + std::to_string(version) + " is newer than this hbcal's " +
                                      std::to_string(kSchemaVersion)};
    return nullptr;
  }
  if (step == SQLITE_OK) step = store->ReadChainId();
  if (step != SQLITE_OK) {
    const int extended = sqlite3_extended_errcode(db);
    result = store->Failure(extended != SQLITE_OK ? extended : step);
    if (!upgradeMessage.empty()) result.detail = upgradeMessage;
    return nullptr;
  }
  result = {};
  return store;
}

int Store::ReadChainId() {
  SqliteStatement s(db_, "SELECT chain FROM file_chain WHERE id = 1");
  if (!s.Prepared()) return s.PrepareCode();
  const int rc = s.Step();
  if (rc == SQLITE_ROW) chain_ = s.ColumnText(0);
  return rc == SQLITE_ROW && !chain_.empty() ? SQLITE_OK : rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
}

namespace {

// What an append prepares inside its transaction.
struct AppendStatements {
  explicit AppendStatements(sqlite3* db)
      : known(db, "SELECT 1 FROM events WHERE event_id = ?"),
        last(db, "SELECT seq, hash FROM events WHERE chain = ? AND chain <> '' ORDER BY seq DESC LIMIT 1"),
        insert(
            db,
            (std::string("INSERT INTO events(") + kEventColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)").c_str()) {
  }
  bool Prepared() const { return known.Prepared() && last.Prepared() && insert.Prepared(); }
  SqliteStatement known;
  SqliteStatement last;
  SqliteStatement insert;
};

// Where the chain stands: its last event's seq and hash, none when it has no event yet.
int ReadChainTip(SqliteStatement& last, const std::string& chain, ChainTip* tip) {
  last.Text(1, chain);
  const int rc = last.Step();
  if (rc == SQLITE_ROW) *tip = {last.ColumnInt(0), last.ColumnText(1)};
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// SQLITE_ROW when the file holds an event with this id, SQLITE_DONE when not, else the failure.
int FindEvent(SqliteStatement& known, const std::string& eventId) {
  known.Text(1, eventId);
  const int found = known.Step();
  known.Reset();
  return found;
}

// Inserts one chained event with its body; SQLITE_DONE when it is in.
int InsertEvent(SqliteStatement& insert, const Event& e, const std::string& body) {
  int i = 1;
  for (const std::string* s : {&e.event_id, &e.run_id, &e.station}) insert.Text(i++, *s);
  insert.Int(i++, e.seq);
  insert.Int(i++, e.time_ms);
  for (const std::string* s : {&e.time_zone, &e.tool_version, &e.tool_build, &e.operator_name, &e.type}) {
    insert.Text(i++, *s);
  }
  insert.Text(i++, Canonical(e.data));
  for (const std::string* s : std::initializer_list<const std::string*>{&e.prev_hash, &e.hash, &body, &e.chain}) {
    insert.Text(i++, *s);
  }
  const int step = insert.Step();
  insert.Reset();
  return step;
}

// Inside the append's transaction: each event the file does not hold yet takes the chain's next seq
// and hash and is inserted; one written before gets seq -1. SQLITE_OK, or the first failure.
int InsertChained(AppendStatements& statements, const std::string& chain, std::vector<Event>& events) {
  if (!statements.Prepared()) return SQLITE_ERROR;
  // Where the file's chain stands: read once, inside the transaction.
  ChainTip tip;
  if (int rc = ReadChainTip(statements.last, chain, &tip); rc != SQLITE_OK) return rc;
  for (Event& e : events) {
    const int found = FindEvent(statements.known, e.event_id);
    if (found == SQLITE_ROW) {
      e.seq = -1;  // written before
      continue;
    }
    if (found != SQLITE_DONE) return found;
    e.chain = chain;
    const std::string body = Chain(e, tip.seq, tip.hash);
    tip = {e.seq, e.hash};
    if (int step = InsertEvent(statements.insert, e, body); step != SQLITE_DONE) return step;
  }
  return SQLITE_OK;
}

}  // namespace

StoreResult Store::Append(std::vector<Event>& events) {
  if (int rc = Exec(db_, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return Failure(sqlite3_extended_errcode(db_));
  // Kept until the transaction has ended and its failure has been read: finalising the chain's
  // read, which is stepped and not reset, would set the connection's error code.
  AppendStatements statements(db_);
  std::vector<Event> written = events;
  int rc = InsertChained(statements, chain_, written);
  if (rc == SQLITE_OK) rc = Exec(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    const StoreResult failure = Failure(sqlite3_extended_errcode(db_));
    if (!sqlite3_get_autocommit(db_)) Exec(db_, "ROLLBACK");
    return failure;
  }
  events = std::move(written);
  return {};
}

EventsRead ReadAllEvents(sqlite3* db) {
  EventsRead read;
  SqliteStatement s(db, (std::string("SELECT ") + kEventColumns + " FROM events ORDER BY position").c_str());
  if (!s.Prepared()) {
    read.error = sqlite3_errmsg(db);
    return read;
  }
  int step;
  while ((step = s.Step()) == SQLITE_ROW) {
    StoredEvent row;
    Event& e = row.event;
    e.event_id = s.ColumnText(0);
    e.run_id = s.ColumnText(1);
    e.station = s.ColumnText(2);
    e.seq = s.ColumnInt(3);
    e.time_ms = s.ColumnInt(4);
    e.time_zone = s.ColumnText(5);
    e.tool_version = s.ColumnText(6);
    e.tool_build = s.ColumnText(7);
    e.operator_name = s.ColumnText(8);
    e.type = s.ColumnText(9);
    e.data = nlohmann::json::parse(s.ColumnText(10), nullptr, false);
    e.prev_hash = s.ColumnText(11);
    e.hash = s.ColumnText(12);
    row.body = s.ColumnText(13);
    e.chain = s.ColumnText(14);
    read.events.push_back(std::move(row));
  }
  if (step != SQLITE_DONE) read.error = sqlite3_errmsg(db);
  return read;
}

std::string VerifyChains(const std::vector<StoredEvent>& events) {
  std::map<std::string, ChainTip> tips;
  for (const StoredEvent& row : events) {
    const Event& e = row.event;
    ChainTip& tip = tips[ChainKey(e.chain, e.station)];
    const std::string fault = ChainFault(e, row.body, tip);
    if (!fault.empty()) {
      const std::string chain = e.chain.empty() ? "" : " chain " + e.chain;
      return "station " + e.station + chain + " seq " + std::to_string(e.seq) + " (" + e.event_id + "): " + fault;
    }
    tip = {e.seq, e.hash};
  }
  return {};
}

std::string CheckDerivedFacts(sqlite3* db) {
  int version = 0;
  if (UserVersion(db, version) != SQLITE_OK) return std::string("run facts cannot be read: ") + sqlite3_errmsg(db);
  if (version >= 3) {
    SqliteStatement s(db, RunsDifferSql(Dialect::kSqlite, "events", "runs").c_str());
    if (!s.Prepared()) return std::string("runs cannot be read: ") + sqlite3_errmsg(db);
    const int step = s.Step();
    if (step == SQLITE_DONE) return {};
    if (step != SQLITE_ROW) return std::string("runs cannot be read: ") + sqlite3_errmsg(db);
    return "the run " + s.ColumnText(0) + " " + s.ColumnText(1);
  }
  // An older file that no hbcal has opened since: its facts per event.
  const bool version1 = version == 1;
  const std::string expected = RunFactsOfEvents(version1);
  // A row the events give that run_facts lacks or holds otherwise, or a row of run_facts that no
  // event gives; the first by its event's place.
  const std::string sql = "SELECT " + std::string(version1 ? "seq" : "position") +
                          ", 'differ from what the event gives, or are missing' FROM (" + expected +
                          " EXCEPT SELECT * FROM run_facts) UNION ALL SELECT " + (version1 ? "seq" : "position") +
                          ", 'are not what any event gives' FROM (SELECT * FROM run_facts EXCEPT " + expected +
                          ") ORDER BY 1 LIMIT 1";
  SqliteStatement s(db, sql.c_str());
  if (!s.Prepared()) return std::string("run facts cannot be read: ") + sqlite3_errmsg(db);
  const int step = s.Step();
  if (step == SQLITE_DONE) return {};
  if (step != SQLITE_ROW) return std::string("run facts cannot be read: ") + sqlite3_errmsg(db);
  return std::string("the run facts at ") + (version1 ? "seq " : "position ") + std::to_string(s.ColumnInt(0)) + " " +
         s.ColumnText(1);
}

namespace {
// As this process's effective user and capabilities may (access(2) would ask for the real user).
bool May(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }
}  // namespace

std::string WhyNotWritable(const std::string& path) {
  const auto denied = [](const std::string& what) { return what + " may not be written by this user"; };
  if (May(path, F_OK)) {
    if (!May(path, R_OK | W_OK)) return denied("the file " + path);
    // SQLite makes the write-ahead log and its index beside the file when they are missing.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string beside = path + suffix;
      if (May(beside, F_OK) && !May(beside, R_OK | W_OK)) return denied(beside);
    }
  }
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  while (!dir.empty() && !std::filesystem::exists(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
  if (dir.empty()) dir = ".";
  if (!May(dir.string(), W_OK | X_OK)) return denied("the directory " + dir.string());
  return {};
}

std::string DefaultRecordsPath(const char* xdgStateHome, const char* home) {
  std::string base;
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') {
    base = xdgStateHome;
  } else {
    base = std::string(home != nullptr ? home : "") + "/.local/state";
  }
  return base + "/hbcal/records.sqlite";
}

}  // namespace record
