#include "record/uploader.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "record/pg_connection.h"

namespace record {

namespace {

constexpr int kColumns = 14;
// PostgreSQL takes at most 65535 parameters in one statement.
constexpr int kMaxBatch = 65535 / kColumns;
constexpr int kBusyTimeoutMs = 5000;

// The event columns, in the order both stores keep them; data (index 10) is JSON.
constexpr const char* kEventColumns =
    "event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator, type, data, "
    "prev_hash, hash, body";
constexpr int kDataColumn = 10;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string InsertSql(int rows) {
  std::string sql = std::string("INSERT INTO hbcal.events (") + kEventColumns + ") VALUES ";
  int param = 1;
  for (int row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ",(";
    for (int column = 0; column < kColumns; ++column) {
      if (column > 0) sql += ',';
      sql += '$' + std::to_string(param++);
      if (column == kDataColumn) sql += "::jsonb";
    }
    sql += ')';
  }
  return sql + " ON CONFLICT (event_id) DO NOTHING";
}

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
  std::string Error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
};

bool ExecLocal(sqlite3* db, const char* sql, std::string* error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = std::string("the record: ") + sqlite3_errmsg(db);
  return false;
}

}  // namespace

std::chrono::milliseconds UploadBackoff(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait = first;
  for (int i = 1; i < failures && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

struct Uploader::Batch {
  std::vector<std::string> values;  // kColumns per event, in kEventColumns' order
  std::vector<std::string> ids;
  std::int64_t last_rowid = 0;
};

namespace {

// Up to `limit` events after `cursor` (by rowid: the order they were recorded in) that have no
// uploads row yet.
bool ReadPending(sqlite3* db, std::int64_t cursor, int limit, std::vector<std::string>* values,
                 std::vector<std::string>* ids, std::int64_t* last_rowid, std::string* error) {
  const std::string sql = std::string("SELECT rowid, ") + kEventColumns +
                          " FROM events WHERE rowid > ?1 AND NOT EXISTS "
                          "(SELECT 1 FROM uploads u WHERE u.event_id = events.event_id) ORDER BY rowid LIMIT ?2";
  Statement read(db, sql.c_str());
  if (read.stmt == nullptr) {
    *error = std::string("the record: ") + sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_int64(read.stmt, 1, cursor);
  sqlite3_bind_int(read.stmt, 2, limit);
  int step;
  while ((step = sqlite3_step(read.stmt)) == SQLITE_ROW) {
    *last_rowid = sqlite3_column_int64(read.stmt, 0);
    for (int column = 1; column <= kColumns; ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read.stmt, column));
      values->emplace_back(text ? text : "");
    }
    ids->push_back(values->at(values->size() - kColumns));
  }
  if (step != SQLITE_DONE) {
    *error = std::string("the record: ") + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// The batch's uploads rows and the time of this upload, in one local transaction.
bool MarkUploaded(sqlite3* db, const std::vector<std::string>& ids, std::int64_t now, std::string* error) {
  if (!ExecLocal(db, "BEGIN IMMEDIATE", error)) return false;
  Statement mark(db, "INSERT OR IGNORE INTO uploads (event_id, uploaded_ms) VALUES (?1, ?2)");
  Statement state(db, "UPDATE upload_state SET last_upload_ms = ?1");
  bool ok = mark.stmt != nullptr && state.stmt != nullptr;
  for (std::size_t i = 0; ok && i < ids.size(); ++i) {
    sqlite3_bind_text(mark.stmt, 1, ids[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(mark.stmt, 2, now);
    ok = sqlite3_step(mark.stmt) == SQLITE_DONE;
    sqlite3_reset(mark.stmt);
  }
  if (ok) {
    sqlite3_bind_int64(state.stmt, 1, now);
    ok = sqlite3_step(state.stmt) == SQLITE_DONE;
  }
  if (!ok) {
    *error = std::string("the record: ") + sqlite3_errmsg(db);
    std::string ignored;
    ExecLocal(db, "ROLLBACK", &ignored);
    return false;
  }
  return ExecLocal(db, "COMMIT", error);
}

void NoteError(sqlite3* db, const std::string& message, std::int64_t now) {
  Statement state(db, "UPDATE upload_state SET last_error = ?1, last_error_ms = ?2");
  if (state.stmt == nullptr) return;
  sqlite3_bind_text(state.stmt, 1, message.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(state.stmt, 2, now);
  sqlite3_step(state.stmt);
}

}  // namespace

Uploader::Uploader(UploaderOptions options) : options_(std::move(options)) {
  options_.batch_size = std::clamp(options_.batch_size, 1, kMaxBatch);
}

Uploader::~Uploader() { Stop(); }

UploadPass Uploader::UploadPending() {
  UploadPass pass;
  if (access(options_.store_path.c_str(), F_OK) != 0) return pass;  // nothing recorded yet
  Sqlite local;
  if (sqlite3_open_v2(options_.store_path.c_str(), &local.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    pass.ok = false;
    pass.error = "the record " + options_.store_path + ": " + local.Error();
    return pass;
  }
  sqlite3_busy_timeout(local.db, kBusyTimeoutMs);
  while (pass.ok) {
    Batch batch;
    if (!ReadPending(local.db, cursor_, options_.batch_size, &batch.values, &batch.ids, &batch.last_rowid,
                     &pass.error)) {
      pass.ok = false;
      break;
    }
    if (batch.ids.empty()) break;
    if (!SendBatch(batch, &pass.error)) {
      pass.ok = false;
      break;
    }
    pass.sent += static_cast<std::int64_t>(batch.ids.size());
    if (options_.after_server_commit && !options_.after_server_commit()) {
      pass.ok = false;
      pass.error = "the server's acknowledgement was lost";
      conn_.reset();
      break;
    }
    if (!MarkUploaded(local.db, batch.ids, NowMs(), &pass.error)) {
      pass.ok = false;
      break;
    }
    cursor_ = batch.last_rowid;
  }
  if (!pass.ok) {
    NoteError(local.db, pass.error, NowMs());
    cursor_ = 0;  // look at everything again next time: a batch may have been left half-marked
  }
  return pass;
}

bool Uploader::SendBatch(const Batch& batch, std::string* error) {
  if (!conn_) {
    conn_ = PgConnection::Connect(options_.server_url, error, [this] {
      std::lock_guard lock(mutex_);
      return stopping_;
    });
    if (!conn_) return false;
  }
  {
    std::lock_guard lock(mutex_);
    active_ = conn_.get();
  }
  const int rows = static_cast<int>(batch.ids.size());
  bool ok = conn_->Exec("BEGIN", error) && conn_->Exec(InsertSql(rows).c_str(), batch.values, error) &&
            conn_->Exec("COMMIT", error);
  {
    std::lock_guard lock(mutex_);
    active_ = nullptr;
  }
  if (!ok) conn_.reset();  // a failed transaction or a broken connection: start clean
  return ok;
}

void Uploader::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Uploader::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    if (active_ != nullptr) active_->Cancel();
  }
  wake_.notify_all();
  thread_.join();
  conn_.reset();
}

void Uploader::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

std::int64_t Uploader::SentTotal() const {
  std::lock_guard lock(mutex_);
  return sent_total_;
}

bool Uploader::WaitFor(std::chrono::milliseconds delay, bool wakeable) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return stopping_ || (wakeable && woken_); });
  woken_ = false;
  return !stopping_;
}

void Uploader::Run() {
  int failures = 0;
  for (;;) {
    const UploadPass pass = UploadPending();
    {
      std::lock_guard lock(mutex_);
      sent_total_ += pass.sent;
    }
    failures = pass.ok ? 0 : failures + 1;
    // After a failure new events do not cut the wait short: the server is given its time.
    const bool waited = pass.ok ? WaitFor(options_.idle_poll, true)
                                : WaitFor(UploadBackoff(failures, options_.first_backoff, options_.max_backoff), false);
    if (!waited) return;
  }
}

}  // namespace record
