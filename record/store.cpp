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

namespace record {

namespace {

// Each step brings the schema from its index to the next version, in one transaction.
constexpr std::array<const char*, kSchemaVersion> kUpgrades{
    // 0 -> 1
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
    "INSERT INTO upload_state(id) VALUES (1);",
};

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Prepared() const { return rc_ == SQLITE_OK; }
  int PrepareCode() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }
  void Text(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  int Step() { return sqlite3_step(stmt_); }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string ColumnText(int i) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  std::int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int UserVersion(sqlite3* db, int& version) {
  Statement s(db, "PRAGMA user_version");
  if (!s.Prepared()) return s.PrepareCode();
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return rc;
  version = static_cast<int>(s.ColumnInt(0));
  return SQLITE_OK;
}

int Upgrade(sqlite3* db, int from) {
  for (int v = from; v < kSchemaVersion; ++v) {
    if (int rc = Exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return rc;
    const std::string bump = "PRAGMA user_version = " + std::to_string(v + 1);
    int rc = Exec(db, kUpgrades[static_cast<std::size_t>(v)]);
    if (rc == SQLITE_OK) rc = Exec(db, bump.c_str());
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
      const int keep = sqlite3_extended_errcode(db);
      Exec(db, "ROLLBACK");
      return keep;
    }
  }
  return SQLITE_OK;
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

std::unique_ptr<Store> Store::Open(const std::string& path, StoreResult& result, int busyTimeoutMs) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      const mode_t old = ::umask(077);
      std::filesystem::create_directories(dir, ec);
      ::umask(old);
      if (ec) {
        result = {ClassifyFailure(SQLITE_CANTOPEN, ec.value()), "cannot make " + dir.string() + ": " + ec.message()};
        return nullptr;
      }
    }
  }
  // Made here, private to the user, so that a directory that may not be written is told as such
  // (SQLite's own attempt ends on a later error number).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    result = {ClassifyFailure(SQLITE_CANTOPEN, err), "cannot open " + path + ": " + std::strerror(err)};
    return nullptr;
  }
  ::close(fd);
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
  if (step == SQLITE_OK && version > kSchemaVersion) {
    result = {Cause::NewerSchema, "schema version " + std::to_string(version) + " is newer than this hbcal's " +
                                      std::to_string(kSchemaVersion)};
    return nullptr;
  }
  if (step == SQLITE_OK) step = Upgrade(db, version);
  if (step != SQLITE_OK) {
    result = store->Failure(sqlite3_extended_errcode(db));
    return nullptr;
  }
  result = {};
  return store;
}

StoreResult Store::Append(std::vector<Event>& events) {
  if (int rc = Exec(db_, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return Failure(sqlite3_extended_errcode(db_));
  Statement known(db_, "SELECT 1 FROM events WHERE event_id = ?");
  Statement last(db_, "SELECT seq, hash FROM events WHERE station = ? ORDER BY seq DESC LIMIT 1");
  Statement insert(db_,
                   "INSERT INTO events(event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build,"
                   " operator, type, data, prev_hash, hash, body) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  int rc = known.Prepared() && last.Prepared() && insert.Prepared() ? SQLITE_OK : SQLITE_ERROR;
  std::map<std::string, std::pair<std::int64_t, std::string>> tips;  // station -> last seq, hash
  std::vector<Event> written = events;
  for (Event& e : written) {
    if (rc != SQLITE_OK) break;
    known.Text(1, e.event_id);
    const int found = known.Step();
    known.Reset();
    if (found == SQLITE_ROW) {
      e.seq = -1;  // written before
      continue;
    }
    if (found != SQLITE_DONE) {
      rc = found;
      break;
    }
    auto tip = tips.find(e.station);
    if (tip == tips.end()) {
      last.Text(1, e.station);
      std::pair<std::int64_t, std::string> value{0, kNoPreviousHash};
      const int step = last.Step();
      if (step == SQLITE_ROW) value = {last.ColumnInt(0), last.ColumnText(1)};
      last.Reset();
      if (step != SQLITE_ROW && step != SQLITE_DONE) {
        rc = step;
        break;
      }
      tip = tips.emplace(e.station, value).first;
    }
    const std::string body = Chain(e, tip->second.first, tip->second.second);
    tip->second = {e.seq, e.hash};
    int i = 1;
    for (const std::string* s : {&e.event_id, &e.run_id, &e.station}) insert.Text(i++, *s);
    insert.Int(i++, e.seq);
    insert.Int(i++, e.time_ms);
    for (const std::string* s : {&e.time_zone, &e.tool_version, &e.tool_build, &e.operator_name, &e.type}) {
      insert.Text(i++, *s);
    }
    insert.Text(i++, Canonical(e.data));
    insert.Text(i++, e.prev_hash);
    insert.Text(i++, e.hash);
    insert.Text(i++, body);
    const int step = insert.Step();
    insert.Reset();
    if (step != SQLITE_DONE) rc = step;
  }
  if (rc == SQLITE_OK) rc = Exec(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    const StoreResult failure = Failure(sqlite3_extended_errcode(db_));
    if (!sqlite3_get_autocommit(db_)) Exec(db_, "ROLLBACK");
    return failure;
  }
  events = std::move(written);
  return {};
}

std::vector<StoredEvent> ReadAllEvents(sqlite3* db) {
  std::vector<StoredEvent> out;
  Statement s(db,
              "SELECT event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator, type,"
              " data, prev_hash, hash, body FROM events ORDER BY rowid");
  while (s.Prepared() && s.Step() == SQLITE_ROW) {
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
    out.push_back(std::move(row));
  }
  return out;
}

std::string VerifyChains(const std::vector<StoredEvent>& events) {
  std::map<std::string, ChainTip> tips;
  for (const StoredEvent& row : events) {
    const Event& e = row.event;
    ChainTip& tip = tips[e.station];
    const std::string fault = ChainFault(e, row.body, tip);
    if (!fault.empty())
      return "station " + e.station + " seq " + std::to_string(e.seq) + " (" + e.event_id + "): " + fault;
    tip = {e.seq, e.hash};
  }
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
