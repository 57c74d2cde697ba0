/*
 * Carries one SQLite statement from prepare through binding, stepping and column reads to
 * finalising, handing prepare and step codes back to the caller.
 */
#include "record/sqlite_statement.h"

#include <sqlite3.h>

namespace record {

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql, const char** tail) {
  prepareCode_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, tail);
}

// After a failed prepare stmt_ is null, which sqlite3_finalize takes as a no-op.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

bool SqliteStatement::Prepared() const { return prepareCode_ == SQLITE_OK; }

void SqliteStatement::Text(int i, const std::string& text) {
  sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::Int(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }

int SqliteStatement::Step() { return sqlite3_step(stmt_); }

void SqliteStatement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old bindings.
  sqlite3_clear_bindings(stmt_);
}

std::string SqliteStatement::ColumnText(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is asked after the text, so it counts the UTF-8 form.
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

// A NULL column reads as 0.
std::int64_t SqliteStatement::ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

}  // namespace record
