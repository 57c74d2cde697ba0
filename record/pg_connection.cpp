#include "record/pg_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "record/config.h"

namespace record {

namespace {

constexpr int kStopCheckMs = 100;
constexpr const char* kDefaultSslMode = "verify-full";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The options libpq reads from the address, each with a value (libpq passes over empty ones).
std::vector<std::pair<std::string, std::string>> AddressOptions(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), nullptr);
  if (options == nullptr) return out;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && o->val[0] != '\0') out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return out;
}

// A host entry libpq reaches through a Unix socket: a directory, the abstract namespace (@), or
// none (libpq's default socket directory).
bool UnixSocketHost(std::string_view host) { return host.empty() || host.front() == '/' || host.front() == '@'; }

bool AllUnixSockets(std::string_view hosts) {
  for (std::size_t start = 0;;) {
    const std::size_t comma = hosts.find(',', start);
    if (!UnixSocketHost(hosts.substr(start, comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// How sslmode protects a TCP connection, said with where the mode came from; empty when libpq
// knows no such mode.
std::string SslModeText(std::string_view mode, std::string_view where) {
  const std::string named = "sslmode=" + std::string(mode) + std::string(where);
  if (mode == "verify-full") return "TLS, server certificate and name verified (" + named + ")";
  if (mode == "verify-ca") return "TLS, server certificate verified but not its name (" + named + ")";
  if (mode == "require") return named + ": encrypted, but the server is not verified";
  if (mode == "prefer") return named + ": encrypted only when the server offers it, and the server is not verified";
  if (mode == "allow") return named + ": encrypted only when the server insists, and the server is not verified";
  if (mode == "disable") return named + ": no encryption";
  return {};
}

using ConnectionParams = std::vector<std::pair<std::string, std::string>>;

// What the address says of where the server is and how it is spoken to.
struct AddressFacts {
  std::string host, hostaddr, service, sslmode, options;
};

// The address's own options into params, in its order, but for its sslmode and its server options,
// which are decided later.
AddressFacts TakeAddressOptions(std::string_view url, ConnectionParams* params) {
  AddressFacts address;
  for (const auto& [keyword, value] : AddressOptions(url)) {
    if (keyword == "sslmode") {
      address.sslmode = value;
      continue;
    }
    if (keyword == "options") {
      address.options = value;
      continue;
    }
    if (keyword == "host") address.host = value;
    if (keyword == "hostaddr") address.hostaddr = value;
    if (keyword == "service") address.service = value;
    params->emplace_back(keyword, value);
  }
  return address;
}

// The timeouts and keepalives the address does not set, then the server options with the statement
// timeout.
void AddDefaultParams(const std::string& options, ConnectionParams* params) {
  const auto given = [&](std::string_view keyword) {
    for (const auto& param : *params) {
      if (param.first == keyword) return true;
    }
    return false;
  };
  const std::pair<const char*, int> defaults[] = {
      {"connect_timeout", kConnectTimeoutSeconds}, {"keepalives", 1},
      {"keepalives_idle", kKeepalivesIdleSeconds}, {"keepalives_interval", kKeepalivesIntervalSeconds},
      {"keepalives_count", kKeepalivesCount},      {"tcp_user_timeout", kTcpUserTimeoutMs}};
  for (const auto& [keyword, value] : defaults) {
    if (!given(keyword)) params->emplace_back(keyword, std::to_string(value));
  }
  // The address's own server options come after, so that they may set the timeout otherwise.
  params->emplace_back("options", "-c statement_timeout=" + std::to_string(kStatementTimeoutMs) +
                                      (options.empty() ? "" : " " + options));
}

struct Reach {
  bool overTcp = false;
  bool hostUnknown = false;  // a service's host, read by libpq alone: taken to be over TCP
};

// Where the server is: a service file named here or in PGSERVICE may hold the host, which is
// then taken to be reached over TCP; else PGHOST and PGHOSTADDR fill what the address leaves.
Reach ReachOf(const AddressFacts& address, const PgEnvironment& env) {
  const bool serviceNamed = !address.service.empty() || !env.service.empty();
  const bool hostUnknown = serviceNamed && address.hostaddr.empty() && AllUnixSockets(address.host);
  const std::string& host = !serviceNamed && address.host.empty() ? env.host : address.host;
  const std::string& hostaddr = !serviceNamed && address.hostaddr.empty() ? env.hostaddr : address.hostaddr;
  return {!hostaddr.empty() || !AllUnixSockets(host), hostUnknown};
}

// The sslmode written out, in the address or else in PGSSLMODE, and where; empty when neither has one.
struct GivenSslMode {
  std::string mode, where;
};
GivenSslMode SslModeGiven(const AddressFacts& address, const PgEnvironment& env) {
  if (!address.sslmode.empty()) return {address.sslmode, " as written in the address"};
  if (!env.sslmode.empty()) return {env.sslmode, " as set in PGSSLMODE"};
  return {};
}

// The sslmode of the plan and how it protects the connection: the one written out, else
// verify-full when the server may be reached over TCP; a Unix socket needs none.
void ProtectConnection(GivenSslMode given, const Reach& reach, ServerConnection* plan) {
  if (!given.mode.empty() && SslModeText(given.mode, given.where).empty()) {
    plan->problem = "sslmode=" + given.mode + given.where + " is not a mode libpq knows";
    return;
  }
  if (!reach.overTcp && !reach.hostUnknown) {
    if (!given.mode.empty()) plan->params.emplace_back("sslmode", given.mode);
    plan->mode = "Unix socket, no TLS needed";
    return;
  }
  if (given.mode.empty()) {
    given.mode = kDefaultSslMode;
    plan->tls_by_default = true;
  }
  plan->params.emplace_back("sslmode", given.mode);
  plan->mode = SslModeText(given.mode, given.where);
  if (reach.hostUnknown) plan->mode += " when the service's server is reached over TCP";
}

// Drives a started connection to its end, asking `stop` between waits; gives up at the deadline
// (libpq leaves the timeout of a connection made this way to its caller).
bool FinishConnecting(PGconn* conn, const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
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

PgEnvironment SystemPgEnvironment() { return {Env("PGHOST"), Env("PGHOSTADDR"), Env("PGSSLMODE"), Env("PGSERVICE")}; }

ServerConnection PlanServerConnection(std::string_view url, const PgEnvironment& env) {
  ServerConnection plan;
  if (const std::string problem = ServerAddressProblem(url); !problem.empty()) {
    plan.problem = "the records server's address " + problem;
    return plan;
  }
  const AddressFacts address = TakeAddressOptions(url, &plan.params);
  AddDefaultParams(address.options, &plan.params);
  ProtectConnection(SslModeGiven(address, env), ReachOf(address, env), &plan);
  return plan;
}

std::string PgError(PGconn* conn) { return Trimmed(PQerrorMessage(conn)); }

std::unique_ptr<PgConnection> PgConnection::Connect(const std::string& url, std::string* error,
                                                    const StopPredicate& stop) {
  const ServerConnection plan = PlanServerConnection(url, SystemPgEnvironment());
  if (!plan.problem.empty()) {
    *error = plan.problem;
    return nullptr;
  }
  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : plan.params) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0);
  if (conn == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  if (!FinishConnecting(conn, stop) || PQstatus(conn) != CONNECTION_OK) {
    *error = stop && stop() ? "stopped" : PQstatus(conn) == CONNECTION_BAD ? PgError(conn) : "timed out connecting";
    if (plan.tls_by_default && error->find("SSL") != std::string::npos) {
      *error +=
          " (a server reached over TCP is asked for TLS with its certificate and name verified; write "
          "another sslmode into the address to choose less)";
    }
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);  // no NOTICE lines on stderr
  if (PQsetnonblocking(conn, 1) != 0) {
    *error = PgError(conn);
    PQfinish(conn);
    return nullptr;
  }
  return std::unique_ptr<PgConnection>(new PgConnection(conn, stop));
}

PgConnection::PgConnection(PGconn* conn, StopPredicate stop) : conn_(conn), stop_(std::move(stop)) {}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::Broken() const { return abandoned_ || PQstatus(conn_) == CONNECTION_BAD; }

// Gives the connection up without a word to the server, which may not be there to hear it: the
// socket is shut so that nothing later waits on it.
void PgConnection::Abandon() {
  abandoned_ = true;
  if (PQsocket(conn_) >= 0) shutdown(PQsocket(conn_), SHUT_RDWR);
}

PgConnection::Wait PgConnection::WaitFor(short events, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (stop_ && stop_()) return Wait::kStopped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    pollfd fd{PQsocket(conn_), events, 0};
    if (fd.fd < 0) return Wait::kFailed;
    const int ready = poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kStopCheckMs)));
    if (ready > 0) return Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kFailed;
  }
}

bool PgConnection::Flush(std::chrono::steady_clock::time_point deadline, std::string* error) {
  for (;;) {
    const int left = PQflush(conn_);
    if (left == 0) return true;
    if (left < 0) {
      *error = PgError(conn_);
      return false;
    }
    const Wait wait = WaitFor(POLLIN | POLLOUT, deadline);
    if (wait != Wait::kReady) {
      *error = wait == Wait::kStopped ? "stopped" : "the records server took no more of the query";
      Abandon();
      return false;
    }
    // The server may be answering already (an error): take that in so that it can take more.
    if (PQconsumeInput(conn_) == 0) {
      *error = PgError(conn_);
      return false;
    }
  }
}

bool PgConnection::Exec(const char* sql, std::string* error) { return Exec(sql, {}, error); }

bool PgConnection::Exec(const char* sql, const std::vector<std::string>& params, std::string* error) {
  return Query(sql, params, error) != nullptr;
}

PgResult PgConnection::Query(const char* sql, const std::vector<std::string>& params, std::string* error) {
  last_sqlstate_.clear();
  last_message_.clear();
  if (abandoned_) {
    *error = "the connection was given up";
    return nullptr;
  }
  if (!Send(sql, params, error)) return nullptr;
  const auto deadline = query_limit_.count() > 0 ? std::chrono::steady_clock::now() + query_limit_
                                                 : std::chrono::steady_clock::time_point::max();
  if (!Flush(deadline, error)) return nullptr;
  PgResult failed, last;
  for (;;) {
    if (!AwaitResult(deadline, error)) return nullptr;
    PgResult result(PQgetResult(conn_));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!failed) failed = std::move(result);
    } else if (!failed) {
      last = std::move(result);
    }
  }
  if (failed || !last) {
    NoteFailure(failed.get(), error);
    return nullptr;
  }
  return last;
}

bool PgConnection::Send(const char* sql, const std::vector<std::string>& params, std::string* error) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params) values.push_back(param.c_str());
  // Without parameters the simple protocol, which takes several commands at once (the schema).
  const int sent = values.empty() ? PQsendQuery(conn_, sql)
                                  : PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                                      values.data(), nullptr, nullptr, 0);
  if (sent == 0) {
    *error = PgError(conn_);
    return false;
  }
  return true;
}

bool PgConnection::AwaitResult(std::chrono::steady_clock::time_point deadline, std::string* error) {
  while (PQisBusy(conn_) != 0) {
    const Wait wait = WaitFor(POLLIN, deadline);
    if (wait != Wait::kReady) {
      *error = wait == Wait::kStopped ? "stopped"
               : wait == Wait::kTimedOut
                   ? "the records server did not answer in " + std::to_string(query_limit_.count() / 1000) + " s"
                   : std::string("waiting for the records server failed");
      Abandon();
      return false;
    }
    if (PQconsumeInput(conn_) == 0) {
      *error = PgError(conn_);
      return false;
    }
  }
  return true;
}

void PgConnection::NoteFailure(const PGresult* failed, std::string* error) {
  *error = failed ? Trimmed(PQresultErrorMessage(failed)) : std::string();
  if (error->empty()) *error = PgError(conn_);
  if (error->empty()) *error = "no result";
  const char* state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
  last_sqlstate_ = state != nullptr ? state : "";
  const char* message = failed ? PQresultErrorField(failed, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  last_message_ = message != nullptr ? message : "";
}

std::string PgConnection::Identifier(std::string_view name) const {
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) return "\"\"";
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

std::string PgConnection::Literal(std::string_view text) const {
  char* quoted = PQescapeLiteral(conn_, text.data(), text.size());
  if (quoted == nullptr) return "''";
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

}  // namespace record
