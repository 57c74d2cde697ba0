#include "record/uploader.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/clock.h"
#include "record/event.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/sqlite_statement.h"
#include "record/store.h"

namespace record {

namespace {

constexpr int kColumns = 15;
// PostgreSQL takes at most 65535 parameters in one statement.
constexpr int kMaxBatch = 65535 / kColumns;
constexpr int kBusyTimeoutMs = 5000;

constexpr int kDataColumn = 10;  // in kEventColumns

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

// A refused event as the bench sent it, with the reason; the same refusal again changes nothing.
std::string SetAsideSql() {
  std::string sql = std::string("INSERT INTO hbcal.set_aside (") + kEventColumns +
                    ", reason, server_schema, uploader_version) VALUES (";
  for (int param = 1; param <= kColumns + 3; ++param) {
    sql += (param > 1 ? ",$" : "$") + std::to_string(param);
    if (param == kColumns + 2) sql += "::integer";
  }
  return sql + ") ON CONFLICT DO NOTHING";
}

// Text the server takes whatever the file held: bytes that are not UTF-8 become U+FFFD.
std::string ValidUtf8(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::string LocalError(sqlite3* db) { return std::string("the record: ") + sqlite3_errmsg(db); }

bool ExecLocal(sqlite3* db, const char* sql, std::string* error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = LocalError(db);
  return false;
}

// Steps a statement with its text and integer parameters bound in order, and resets it.
bool StepWith(SqliteStatement& statement, std::initializer_list<const std::string*> texts,
              std::initializer_list<std::int64_t> ints) {
  int i = 1;
  for (const std::string* text : texts) statement.Text(i++, *text);
  for (std::int64_t value : ints) statement.Int(i++, value);
  const bool done = statement.Step() == SQLITE_DONE;
  statement.Reset();
  return done;
}

}  // namespace

std::chrono::milliseconds UploadBackoff(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait = first;
  for (int i = 1; i < failures && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

bool RefusedForTheEvent(std::string_view sqlstate) {
  if (sqlstate.size() != 5) return false;
  return sqlstate.starts_with("22") || sqlstate.starts_with("23") || sqlstate == "54000";
}

struct Uploader::Batch {
  std::vector<std::string> values;  // kColumns per event, in kEventColumns' order
  std::vector<std::string> ids;
  std::int64_t last_position = 0;
  std::vector<std::string> Row(std::size_t i) const {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(i * kColumns);
    return {first, first + kColumns};
  }
};

struct Uploader::Refusal {
  std::size_t row;
  std::string reason;
};

struct Uploader::PassState {
  sqlite3* db = nullptr;  // the record read and marked
  UploadPass pass;
  bool server_asked = false;  // the server's schema version has been asked in this pass
  std::string first_refusal;  // "EVENT_ID: the server's reason" of the first event set aside
};

namespace {

// Up to `limit` events after `cursor` (by position: the order they were written in) that have no
// uploads row and are not set aside for this server schema and uploader version.
bool ReadPending(sqlite3* db, std::int64_t cursor, int limit, int serverSchema, const std::string& toolVersion,
                 std::vector<std::string>* values, std::vector<std::string>* ids, std::int64_t* last,
                 std::string* error) {
  const std::string sql = std::string("SELECT position, ") + kEventColumns +
                          " FROM events e WHERE position > ?1"
                          " AND NOT EXISTS (SELECT 1 FROM uploads u WHERE u.event_id = e.event_id)"
                          " AND NOT EXISTS (SELECT 1 FROM set_aside s WHERE s.event_id = e.event_id"
                          "  AND s.server_schema = ?3 AND s.tool_version = ?4)"
                          " ORDER BY position LIMIT ?2";
  SqliteStatement read(db, sql.c_str());
  if (!read.Prepared()) {
    *error = LocalError(db);
    return false;
  }
  read.Int(1, cursor);
  read.Int(2, limit);
  read.Int(3, serverSchema);
  read.Text(4, toolVersion);
  int step;
  while ((step = read.Step()) == SQLITE_ROW) {
    *last = read.ColumnInt(0);
    for (int column = 1; column <= kColumns; ++column) values->push_back(read.ColumnText(column));
    ids->push_back(values->at(values->size() - kColumns));
  }
  if (step != SQLITE_DONE) {
    *error = LocalError(db);
    return false;
  }
  return true;
}

struct Verdict {
  std::vector<const std::string*> uploaded;                         // event ids now on the server
  std::vector<std::pair<const std::string*, std::string>> refused;  // event id, reason
};

// The batch's uploads and set_aside rows and the time of this upload, in one local transaction.
bool MarkBatch(sqlite3* db, const Verdict& verdict, int serverSchema, const std::string& toolVersion, std::int64_t now,
               std::string* error) {
  if (!ExecLocal(db, "BEGIN IMMEDIATE", error)) return false;
  SqliteStatement mark(db, "INSERT OR IGNORE INTO uploads (event_id, uploaded_ms) VALUES (?1, ?2)");
  SqliteStatement aside(db,
                        "INSERT OR IGNORE INTO set_aside (event_id, reason, tool_version, set_aside_ms, server_schema)"
                        " VALUES (?1, ?2, ?3, ?4, ?5)");
  SqliteStatement state(db, "UPDATE upload_state SET last_upload_ms = ?1");
  bool ok = mark.Prepared() && aside.Prepared() && state.Prepared();
  for (std::size_t i = 0; ok && i < verdict.uploaded.size(); ++i) ok = StepWith(mark, {verdict.uploaded[i]}, {now});
  for (std::size_t i = 0; ok && i < verdict.refused.size(); ++i) {
    const auto& [id, reason] = verdict.refused[i];
    ok = StepWith(aside, {id, &reason, &toolVersion}, {now, serverSchema});
  }
  if (ok) ok = StepWith(state, {}, {now});
  if (!ok) {
    *error = LocalError(db);
    std::string ignored;
    ExecLocal(db, "ROLLBACK", &ignored);
    return false;
  }
  return ExecLocal(db, "COMMIT", error);
}

// The last error, with its time; a later pass that ends well clears the text and keeps the time.
void NoteError(sqlite3* db, const std::string& message, std::int64_t now) {
  SqliteStatement state(db, "UPDATE upload_state SET last_error = ?1, last_error_ms = ?2");
  if (state.Prepared()) StepWith(state, {&message}, {now});
}

void ClearError(sqlite3* db) {
  SqliteStatement noted(db, "SELECT 1 FROM upload_state WHERE last_error IS NOT NULL");
  if (!noted.Prepared() || noted.Step() != SQLITE_ROW) return;
  sqlite3_exec(db, "UPDATE upload_state SET last_error = NULL", nullptr, nullptr, nullptr);
}

}  // namespace

Uploader::Uploader(UploaderOptions options) : options_(std::move(options)) {
  options_.batch_size = std::clamp(options_.batch_size, 1, kMaxBatch);
  if (options_.tool_version.empty()) options_.tool_version = HBCAL_VERSION;
}

Uploader::~Uploader() { Stop(); }

bool Uploader::StopRequested() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

UploadPass Uploader::UploadPending() {
  PassState state;
  UploadPass& pass = state.pass;
  if (access(options_.store_path.c_str(), F_OK) != 0) return pass;  // nothing recorded yet
  StoreResult opened;
  const auto store = Store::Open(options_.store_path, opened, kBusyTimeoutMs);
  if (!store) {
    pass.ok = false;
    pass.error = "the record " + options_.store_path + ": " + opened.detail;
    return pass;
  }
  state.db = store->Handle();
  if (RecheckDue(state.db)) {  // set-aside events wait for a new schema version: ask now and then
    state.server_asked = AskSchema(&pass.error) != SchemaAnswer::kUnreached;
    pass.ok = state.server_asked;
  }
  bool more = pass.ok;
  while (more && !StopRequested()) more = UploadNext(state);
  EndPass(state);
  return pass;
}

bool Uploader::UploadNext(PassState& state) {
  UploadPass& pass = state.pass;
  Batch batch;
  pass.ok = ReadPending(state.db, cursor_, options_.batch_size, server_schema_, options_.tool_version, &batch.values,
                        &batch.ids, &batch.last_position, &pass.error);
  if (!pass.ok || batch.ids.empty()) return false;
  if (!state.server_asked) {  // once a pass, when there is something to send: the schema decides what is pending
    const SchemaAnswer schema = AskSchema(&pass.error);
    if (schema == SchemaAnswer::kUnreached) {
      pass.ok = false;
      return false;
    }
    state.server_asked = true;
    if (schema == SchemaAnswer::kChanged) return true;  // what is pending is read again
  }
  pass.ok = SendAndMark(state, batch);
  if (pass.ok) cursor_ = batch.last_position;
  return pass.ok;
}

bool Uploader::SendAndMark(PassState& state, const Batch& batch) {
  UploadPass& pass = state.pass;
  std::vector<Refusal> refusals;
  if (!SendBatch(batch, &refusals, &pass.error)) return false;
  if (options_.after_server_commit && !options_.after_server_commit()) {
    pass.error = "the server's acknowledgement was lost";
    conn_.reset();
    return false;
  }
  Verdict verdict;
  std::vector<bool> refused(batch.ids.size(), false);
  for (const Refusal& refusal : refusals) {
    refused[refusal.row] = true;
    verdict.refused.emplace_back(&batch.ids[refusal.row], refusal.reason);
  }
  for (std::size_t i = 0; i < batch.ids.size(); ++i) {
    if (!refused[i]) verdict.uploaded.push_back(&batch.ids[i]);
  }
  if (!MarkBatch(state.db, verdict, server_schema_, options_.tool_version, NowMs(), &pass.error)) return false;
  pass.sent += static_cast<std::int64_t>(verdict.uploaded.size());
  pass.set_aside += static_cast<std::int64_t>(verdict.refused.size());
  if (state.first_refusal.empty() && !verdict.refused.empty()) {
    state.first_refusal = *verdict.refused.front().first + ": " + verdict.refused.front().second;
  }
  return true;
}

void Uploader::EndPass(PassState& state) {
  UploadPass& pass = state.pass;
  pass.stopped = StopRequested();
  if (!pass.ok) cursor_ = 0;  // look at everything again next time: a batch may have been left half-marked
  if (!pass.ok && !pass.stopped) NoteError(state.db, pass.error, NowMs());
  if (pass.ok && !pass.stopped) ClearError(state.db);
  if (pass.set_aside > 0 && options_.problem) {
    options_.problem("the records server refused " + std::to_string(pass.set_aside) +
                     " event(s), set aside on this bench and on the server (hbcal-records status counts them); " +
                     state.first_refusal);
  }
}

Uploader::SchemaAnswer Uploader::AskSchema(std::string* error) {
  const int known = server_schema_;
  if (!ReachServer(error)) return SchemaAnswer::kUnreached;
  if (server_schema_ == known) return SchemaAnswer::kSame;
  cursor_ = 0;
  return SchemaAnswer::kChanged;
}

// Connects when there is no connection, and asks the server's schema version. A connection kept
// from an earlier pass that fails at it (the server restarted meanwhile) is made again once.
bool Uploader::ReachServer(std::string* error) {
  if (conn_ && conn_->Broken()) conn_.reset();
  int version = -1;
  for (bool fresh = !conn_; version < 0; fresh = true) {
    if (!conn_) conn_ = PgConnection::Connect(options_.server_url, error, [this] { return StopRequested(); });
    if (!conn_) return false;
    version = ServerSchemaVersion(*conn_, error);
    if (version < 0) conn_.reset();
    if (version < 0 && (fresh || StopRequested())) return false;
  }
  if (version < kUploadSchemaVersion) {
    *error = "the records server's schema is at version " + std::to_string(version) + "; this hbcal needs " +
             std::to_string(kUploadSchemaVersion) + " or newer: run hbcal-records init-server";
    return false;
  }
  server_schema_ = version;
  schema_asked_ = std::chrono::steady_clock::now();
  return true;
}

bool Uploader::RecheckDue(sqlite3* db) const {
  if (server_schema_ == 0 || std::chrono::steady_clock::now() - schema_asked_ < options_.schema_recheck) return false;
  SqliteStatement waiting(
      db, "SELECT 1 FROM set_aside s WHERE NOT EXISTS (SELECT 1 FROM uploads u WHERE u.event_id = s.event_id) LIMIT 1");
  return waiting.Prepared() && waiting.Step() == SQLITE_ROW;
}

bool Uploader::SendBatch(const Batch& batch, std::vector<Refusal>* refused, std::string* error) {
  const int rows = static_cast<int>(batch.ids.size());
  if (conn_->Exec("BEGIN", error) && conn_->Exec(InsertSql(rows).c_str(), batch.values, error) &&
      conn_->Exec("COMMIT", error)) {
    return true;
  }
  const bool theEvents = !conn_->Broken() && RefusedForTheEvent(conn_->LastSqlState());
  std::string ignored;
  if (theEvents && conn_->Exec("ROLLBACK", &ignored) && SendRowByRow(batch, refused, error)) return true;
  if (conn_->LastSqlState() == "42501") {
    *error += " (the server lets a bench's role insert only the stations hbcal-records init-server --bench gave it)";
  }
  conn_.reset();  // a failed transaction or a broken connection: start clean
  return false;
}

// The batch again, each event in a savepoint: those the server refuses for what they hold are
// set aside there with the reason, the others committed.
bool Uploader::SendRowByRow(const Batch& batch, std::vector<Refusal>* refused, std::string* error) {
  refused->clear();
  if (!conn_->Exec("BEGIN", error)) return false;
  const std::string insert = InsertSql(1);
  for (std::size_t i = 0; i < batch.ids.size(); ++i) {
    if (!conn_->Exec("SAVEPOINT one", error)) return false;
    if (conn_->Exec(insert.c_str(), batch.Row(i), error)) {
      if (!conn_->Exec("RELEASE SAVEPOINT one", error)) return false;
      continue;
    }
    if (conn_->Broken() || !RefusedForTheEvent(conn_->LastSqlState())) return false;
    refused->push_back({i, conn_->LastServerMessage().empty() ? *error : conn_->LastServerMessage()});
    if (!conn_->Exec("ROLLBACK TO SAVEPOINT one; RELEASE SAVEPOINT one", error)) return false;
  }
  const std::string setAside = SetAsideSql();
  for (const Refusal& refusal : *refused) {
    std::vector<std::string> values;
    for (const std::string& value : batch.Row(refusal.row)) values.push_back(ValidUtf8(value));
    values.push_back(ValidUtf8(refusal.reason));
    values.push_back(std::to_string(server_schema_));
    values.push_back(options_.tool_version);
    if (!conn_->Exec(setAside.c_str(), values, error)) return false;
  }
  return conn_->Exec("COMMIT", error);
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
    if (pass.stopped) return;
    failures = pass.ok ? 0 : failures + 1;
    // After a failure new events do not cut the wait short: the server is given its time.
    const bool waited = pass.ok ? WaitFor(options_.idle_poll, true)
                                : WaitFor(UploadBackoff(failures, options_.first_backoff, options_.max_backoff), false);
    if (!waited) return;
  }
}

}  // namespace record
