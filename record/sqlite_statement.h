#pragma once
// One prepared SQLite statement, finalised when it goes. Finalising a statement that has been
// stepped sets its connection's error code: keep it until the connection's error has been read.
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace record {

class SqliteStatement {
 public:
  // Prepares the first statement of sql; *tail, when given, is set to the text after it.
  SqliteStatement(sqlite3* db, const char* sql, const char** tail = nullptr);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool Prepared() const;
  int PrepareCode() const { return prepareCode_; }  // SQLite's result code of the prepare
  // Null when the prepare failed, or when sql held only blanks or comments.
  sqlite3_stmt* get() const { return stmt_; }

  // Binds parameter i (from 1): the text is copied, all its bytes.
  void Text(int i, const std::string& text);
  void Int(int i, std::int64_t value);
  int Step();  // sqlite3_step's result code
  // Ready to be stepped again, its parameters unbound.
  void Reset();

  // Column i of the current row: all the text's bytes, "" for NULL.
  std::string ColumnText(int i) const;
  std::int64_t ColumnInt(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepareCode_;
};

}  // namespace record
