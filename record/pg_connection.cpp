#include "record/pg_connection.h"

#include "record/config.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace record {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

constexpr int kStopCheckMs = 100;

// Drives a started connection to its end, asking `stop` between waits; gives up after
// kConnectTimeout (libpq leaves the timeout of a connection made this way to its caller).
bool FinishConnecting(PGconn* conn, const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (state == PGRES_POLLING_FAILED || PQstatus(conn) == CONNECTION_BAD) return false;
    pollfd fd{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (fd.fd < 0) return false;
    const int ready = poll(&fd, 1, kStopCheckMs);
    if (stop && stop()) return false;
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) state = PQconnectPoll(conn);
  }
  return true;
}

}  // namespace

std::string PgError(PGconn* conn) { return Trimmed(PQerrorMessage(conn)); }

std::unique_ptr<PgConnection> PgConnection::Connect(const std::string& url, std::string* error,
                                                   const std::function<bool()>& stop) {
  if (UrlHasPassword(url)) {
    *error = "the records server's address holds a password; keep it in ~/.pgpass or the service file instead";
    return nullptr;
  }
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {url.c_str(), nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  if (!FinishConnecting(conn, stop)) {
    *error = stop && stop() ? "stopped" : PQstatus(conn) == CONNECTION_BAD ? PgError(conn) : "timed out connecting";
    PQfinish(conn);
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = PgError(conn);
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);  // no NOTICE lines on stderr
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::PgConnection(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)) {}

PgConnection::~PgConnection() {
  PQfreeCancel(cancel_);
  PQfinish(conn_);
}

bool PgConnection::Exec(const char* sql, std::string* error) { return Exec(sql, {}, error); }

bool PgConnection::Exec(const char* sql, const std::vector<std::string>& params, std::string* error) {
  return Query(sql, params, error) != nullptr;
}

PgResult PgConnection::Query(const char* sql, const std::vector<std::string>& params, std::string* error) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params) values.push_back(param.c_str());
  // Without parameters the simple protocol, which takes several commands at once (the schema).
  PgResult result(values.empty() ? PQexec(conn_, sql)
                                 : PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                                nullptr, nullptr, 0));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    *error = result ? Trimmed(PQresultErrorMessage(result.get())) : PgError(conn_);
    if (error->empty()) *error = PgError(conn_);
    return nullptr;
  }
  return result;
}

void PgConnection::Cancel() {
  char message[256];
  if (cancel_ != nullptr) PQcancel(cancel_, message, sizeof message);
}

std::string PgConnection::Identifier(std::string_view name) const {
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) return "\"\"";
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

}  // namespace record
