#pragma once
// A connection to the line's records server through libpq. Credentials come only by libpq's own
// means (the service file, the password file, its environment): an address that holds a secret is
// refused before anything is sent. A server reached over TCP is spoken to with TLS whose
// certificate and name are verified unless a weaker sslmode is written out. Every wait is bounded
// and asks the caller's stop predicate every 100 ms, so a server that went silent holds nobody.
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record {

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// What libpq takes from the environment that decides how a connection is protected.
struct PgEnvironment {
  std::string host;      // PGHOST
  std::string hostaddr;  // PGHOSTADDR
  std::string sslmode;   // PGSSLMODE
  std::string service;   // PGSERVICE
};
PgEnvironment SystemPgEnvironment();

// How hbcal connects to a records server's address.
struct ServerConnection {
  std::string problem;  // not empty: the address may not be used, and why
  // The parameters for PQconnectStartParams (expand_dbname 0), in order: the address's own
  // options, then the timeouts and keepalives it does not set, then the sslmode decided here.
  std::vector<std::pair<std::string, std::string>> params;
  // How the connection is protected, for a person: "TLS, server certificate and name verified
  // (sslmode=verify-full)", "Unix socket, no TLS needed", "sslmode=disable as written in the
  // address: no encryption", ...
  std::string mode;
  bool tls_by_default = false;  // verify-full was chosen here, not written out
};

// The connection for url in env. Over TCP (a host that is not a Unix-socket directory, or a
// hostaddr; PGHOST and PGHOSTADDR when the address has none; a named service's host is taken
// to be TCP) the sslmode is verify-full unless the address or PGSSLMODE writes one out.
ServerConnection PlanServerConnection(std::string_view url, const PgEnvironment& env);

// The timeouts every connection is made with.
inline constexpr int kConnectTimeoutSeconds = 10;
inline constexpr int kKeepalivesIdleSeconds = 30;
inline constexpr int kKeepalivesIntervalSeconds = 10;
inline constexpr int kKeepalivesCount = 3;
inline constexpr int kTcpUserTimeoutMs = 60'000;
inline constexpr int kStatementTimeoutMs = 60'000;
// A query the server has not answered in this long is given up on this side too (a server that
// is alive to TCP but never answers), unless the connection's limit is set otherwise.
inline constexpr std::chrono::milliseconds kDefaultQueryLimit{kStatementTimeoutMs + 30'000};

class PgConnection {
 public:
  using StopPredicate = std::function<bool()>;

  // Connects, or returns null with the reason in *error. It gives up after 10 s; `stop`, when
  // given, is asked every 100 ms while connecting and while any later query waits, and gives
  // the connection up when true.
  static std::unique_ptr<PgConnection> Connect(const std::string& url, std::string* error,
                                               const StopPredicate& stop = {});
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PGconn* get() const { return conn_; }
  // Runs a command that returns no rows; false with libpq's message in *error.
  bool Exec(const char* sql, std::string* error);
  bool Exec(const char* sql, const std::vector<std::string>& params, std::string* error);
  // A query's rows, or null with the message in *error. Without parameters several commands may
  // be given at once; the result is the last one's, or the first error.
  PgResult Query(const char* sql, const std::vector<std::string>& params, std::string* error);

  // The SQLSTATE of the last failed query ("" when it failed without reaching the server).
  const std::string& LastSqlState() const { return last_sqlstate_; }
  // The server's own message for the last failed query, on one line, without "ERROR:" and the
  // context lines ("" when it failed without reaching the server).
  const std::string& LastServerMessage() const { return last_message_; }
  // The connection was lost, or given up because the stop predicate said so or the query limit
  // passed: it is of no more use.
  bool Broken() const;
  // How long a query may wait for its answer; zero: as long as it takes.
  void SetQueryLimit(std::chrono::milliseconds limit) { query_limit_ = limit; }

  std::string Identifier(std::string_view name) const;  // quoted for SQL
  std::string Literal(std::string_view text) const;     // quoted for SQL

 private:
  PgConnection(PGconn* conn, StopPredicate stop);
  enum class Wait { kReady, kStopped, kTimedOut, kFailed };
  Wait WaitFor(short events, std::chrono::steady_clock::time_point deadline) const;
  bool Flush(std::chrono::steady_clock::time_point deadline, std::string* error);
  void Abandon();
  // Sends a query without waiting for its answer; false with libpq's message in *error.
  bool Send(const char* sql, const std::vector<std::string>& params, std::string* error);
  // Waits until the next result can be taken without blocking; false with the reason in *error,
  // and the connection given up when the wait was stopped, timed out or failed.
  bool AwaitResult(std::chrono::steady_clock::time_point deadline, std::string* error);
  // A query that failed, or ended without a result: its message in *error, its SQLSTATE and the
  // server's own message kept for LastSqlState and LastServerMessage.
  void NoteFailure(const PGresult* failed, std::string* error);

  PGconn* conn_;
  StopPredicate stop_;
  std::chrono::milliseconds query_limit_ = kDefaultQueryLimit;
  std::string last_sqlstate_;
  std::string last_message_;
  bool abandoned_ = false;
};

std::string PgError(PGconn* conn);

}  // namespace record
