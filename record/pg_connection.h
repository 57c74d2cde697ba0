#pragma once
// A connection to the line's records server through libpq. Credentials come only by libpq's own
// means (the service file, the password file, its environment): a URL that holds a password is
// refused before anything is sent.
#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace record {

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class PgConnection {
 public:
  // Connects, or returns null with the reason in *error. It gives up after 10 s; `stop`, when given, is asked every 100 ms and gives up when true.
  static std::unique_ptr<PgConnection> Connect(const std::string& url, std::string* error,
                                               const std::function<bool()>& stop = {});
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PGconn* get() const { return conn_; }
  // Runs a command that returns no rows; false with libpq's message in *error.
  bool Exec(const char* sql, std::string* error);
  bool Exec(const char* sql, const std::vector<std::string>& params, std::string* error);
  // A query's rows, or null with the message in *error.
  PgResult Query(const char* sql, const std::vector<std::string>& params, std::string* error);
  // Asks the server to cancel what this connection runs now; safe from another thread.
  void Cancel();
  std::string Identifier(std::string_view name) const;  // quoted for SQL

 private:
  explicit PgConnection(PGconn* conn);
  PGconn* conn_;
  PGcancel* cancel_;
};

std::string PgError(PGconn* conn);

}  // namespace record
