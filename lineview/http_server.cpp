#include "lineview/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <variant>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace lineview {
namespace {

constexpr std::size_t kV4Bytes = 4;
constexpr int kV4Bits = 32;
constexpr int kV6Bits = 128;
constexpr int kMappedPrefixBits = 96;  // ::ffff:a.b.c.d
constexpr int kMaxPort = 65535;
constexpr std::uint8_t kV4Loopback = 127;
constexpr std::string_view kAllowedMethods = "GET, HEAD";

std::string_view ReasonFor(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 403:
      return "forbidden: this address may not see the line view";
    case 404:
      return "no such page";
    case 405:
      return "method not allowed: GET and HEAD only";
    case 413:
      return "request body too large";
    case 414:
      return "the address is longer than 8 KiB";
    case 416:
      return "range not satisfiable";
    case 500:
      return "internal error";
    default:
      return "error";
  }
}

Response ErrorResponse(int status, std::string_view reason) {
  Response response;
  response.status = status;
  response.content_type = kErrorContentType;
  response.body = std::string(reason) + "\n";
  return response;
}

std::optional<int> Number(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The answer to a request from an allowed client: the page's, or why there is none.
Response Answer(const PageHandler& handler, const std::function<void(const std::string&)>& log_error,
                std::string_view method, std::string_view target, std::string_view if_none_match) {
  const ParsedRequest parsed = ParseRequest(method, target);
  if (const auto* error = std::get_if<RequestError>(&parsed)) return ErrorResponse(error->status, error->reason);
  Response response;
  try {
    response = handler(std::get<PageRequest>(parsed));
  } catch (const std::exception& e) {
    if (log_error) log_error(std::string(target) + ": " + e.what());
    return ErrorResponse(500, ReasonFor(500));
  } catch (...) {
    if (log_error) log_error(std::string(target) + ": an unknown exception");
    return ErrorResponse(500, ReasonFor(500));
  }
  if (response.status == 200 && !response.etag.empty() && EtagMatches(if_none_match, response.etag)) {
    response.status = 304;
    response.body.clear();
  }
  return response;
}

void Write(const Response& response, httplib::Response& res) {
  // A 200 is left for the library to set: 206 when it answers a Range request with part of the body.
  if (response.status != 200) res.status = response.status;
  if (!response.etag.empty() && (response.status == 200 || response.status == 304)) {
    res.set_header("ETag", "\"" + response.etag + "\"");
  }
  if (!response.cache_control.empty()) {
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", response.cache_control);
  }
  if (response.status == 405) res.set_header("Allow", std::string(kAllowedMethods));
  if (!response.body.empty()) {
    res.set_content(response.body,
                    response.content_type.empty() ? std::string(kErrorContentType) : response.content_type);
  }
}

// SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with which a second server
// would share a port in use instead of failing.
void ReuseAddress(int socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// ---- connections read within bounds
//
// cpp-httplib 0.11.4 reads a request line or header line whole into memory however long it is
// (only then is a line over 8192 bytes a 414), and waits the read time-out for each byte, so that
// one client could take the memory or, a byte at a time, a thread for good. Every connection, plain
// or TLS, is served here instead, through the library's own request handling (process_request),
// from a stream that gives one request at most max_request_bytes and request_timeout: beyond, it
// reads as the connection's end, so the library answers what it has (414 for a long line, 400
// otherwise) and the connection is closed. A TLS handshake, too, must end within request_timeout.

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadBufferBytes = 4096;
constexpr std::chrono::milliseconds kStopCheck{50};  // a connection waiting to read sees a stop this soon
// A cut connection's unread bytes are read before it closes, so that its answer is not reset: while
// they come at most kDrainQuiet apart, up to kMaxDrainBytes and kMaxDrainTime.
constexpr std::chrono::milliseconds kDrainQuiet{100};
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr std::chrono::milliseconds kMaxDrainTime{1000};

struct ConnectionLimits {
  std::chrono::milliseconds read_timeout;
  std::chrono::milliseconds write_timeout;
  std::chrono::milliseconds request_timeout;
  std::size_t max_request_bytes;
};

// Whether the socket is ready for `events` before the deadline (an error or hang-up counts as ready:
// the next call sees it).
bool WaitFor(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

void AddressOf(int socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(socket, raw, &length) : getsockname(socket, raw, &length)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(raw, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// One step of I/O on a non-blocking socket: done, with the bytes moved (> 0), the connection's end
// (0) or its failure (-1); or not yet, when `wait` (POLLIN or POLLOUT) names what the socket must
// be ready for before the step is tried again.
struct Step {
  ssize_t bytes = 0;
  short wait = 0;
};

// How a connection's bytes go: straight on its socket, or through TLS.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Step Open() = 0;  // done with 1 once open (after a TLS handshake)
  virtual Step Read(char* to, std::size_t size) = 0;
  virtual Step Write(const char* from, std::size_t size) = 0;
  virtual bool Buffered() const = 0;  // whether bytes taken from the socket wait to be read
  virtual void Close() = 0;           // before the socket is shut down
};

class PlainChannel final : public Channel {
 public:
  explicit PlainChannel(int socket) : socket_(socket) {}
  Step Open() override { return {1, 0}; }
  Step Read(char* to, std::size_t size) override { return Done(recv(socket_, to, size, 0), POLLIN); }
  Step Write(const char* from, std::size_t size) override {
    return Done(send(socket_, from, size, MSG_NOSIGNAL), POLLOUT);
  }
  bool Buffered() const override { return false; }
  void Close() override {}

 private:
  static Step Done(ssize_t result, short again) {
    if (result >= 0 || (errno != EAGAIN && errno != EINTR)) return {result, 0};
    return {0, again};
  }

  int socket_;
};

// TLS by OpenSSL on the socket, with the server's context (its certificate and key).
class TlsChannel final : public Channel {
 public:
  TlsChannel(SSL_CTX* context, int socket)
      : ssl_(SSL_new(context), SSL_free), failed_(!ssl_ || SSL_set_fd(ssl_.get(), socket) != 1) {}
  Step Open() override {
    if (failed_) return {-1, 0};
    ERR_clear_error();
    return Done(SSL_accept(ssl_.get()), 1);
  }
  Step Read(char* to, std::size_t size) override {
    if (failed_) return {-1, 0};
    std::size_t read = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_.get(), to, size, &read);
    return Done(result, read);
  }
  Step Write(const char* from, std::size_t size) override {
    if (failed_ || size == 0) return {failed_ ? -1 : 0, 0};
    std::size_t written = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl_.get(), from, size, &written);
    return Done(result, written);
  }
  bool Buffered() const override { return !failed_ && SSL_has_pending(ssl_.get()) == 1; }
  // A close_notify, where OpenSSL may send one: on an open connection that has not failed.
  void Close() override {
    if (failed_ || SSL_is_init_finished(ssl_.get()) != 1) return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  // What a call's result (1 when done; SSL_get_error reads the thread's error queue, emptied
  // before the call) means.
  Step Done(int result, std::size_t moved) {
    if (result == 1) return {static_cast<ssize_t>(moved), 0};
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        return {0, POLLIN};
      case SSL_ERROR_WANT_WRITE:
        return {0, POLLOUT};
      case SSL_ERROR_ZERO_RETURN:  // the client's close_notify
        return {0, 0};
      default:
        failed_ = true;
        ERR_clear_error();
        return {-1, 0};
    }
  }

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  bool failed_;
};

class BoundedConnection final : public httplib::Stream {
 public:
  BoundedConnection(int socket, Channel& channel, const ConnectionLimits& limits,
                    const std::atomic<socket_t>& listening)
      : socket_(socket), channel_(channel), limits_(limits), listening_(listening) {
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
  }
  ~BoundedConnection() override {
    channel_.Close();
    shutdown(socket_, SHUT_WR);
    if (cut_) Drain();
    close(socket_);
  }
  BoundedConnection(const BoundedConnection&) = delete;
  BoundedConnection& operator=(const BoundedConnection&) = delete;

  // Whether the channel opens within the request time-out, while the server listens.
  bool Open() {
    BeginRequest();
    for (;;) {
      const Step step = channel_.Open();
      if (step.wait == 0) return step.bytes > 0;
      if (!WaitWhileListening(step.wait, ReadDeadline())) return false;
    }
  }
  // Whether a request begins within the idle time, while the server listens.
  bool WaitForRequest(std::chrono::seconds idle) {
    return begin_ < end_ || channel_.Buffered() || WaitWhileListening(POLLIN, Clock::now() + idle);
  }
  void BeginRequest() {
    request_deadline_ = Clock::now() + limits_.request_timeout;
    budget_ = limits_.max_request_bytes;
  }
  bool Cut() const { return cut_; }

  bool is_readable() const override {
    return begin_ < end_ || channel_.Buffered() || WaitFor(socket_, POLLIN, ReadDeadline());
  }
  bool is_writable() const override { return WaitFor(socket_, POLLOUT, Clock::now() + limits_.write_timeout); }
  ssize_t read(char* ptr, size_t size) override {
    if (cut_ || budget_ == 0 || Clock::now() >= request_deadline_) {
      cut_ = true;
      return 0;
    }
    if (begin_ == end_) {
      const ssize_t received = Receive();
      if (received <= 0) return received;
    }
    const std::size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + limits_.write_timeout;
    for (;;) {
      const Step step = channel_.Write(ptr, size);
      if (step.wait == 0) return step.bytes;
      if (!WaitFor(socket_, step.wait, deadline)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(socket_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(socket_, false, ip, port); }
  int socket() const override { return socket_; }

 private:
  Clock::time_point ReadDeadline() const { return std::min(Clock::now() + limits_.read_timeout, request_deadline_); }
  // Fills the buffer: the bytes, 0 at the connection's end or when the request's time is up, -1 when
  // nothing came within the read time-out.
  ssize_t Receive() {
    for (;;) {
      const Step step = channel_.Read(buffer_.data(), buffer_.size());
      if (step.wait == 0) {
        if (step.bytes >= 0) {
          begin_ = 0;
          end_ = static_cast<std::size_t>(step.bytes);
        }
        return step.bytes;
      }
      if (!WaitWhileListening(step.wait, ReadDeadline())) {
        if (Clock::now() < request_deadline_) return -1;
        cut_ = true;
        return 0;
      }
    }
  }
  // Whether the socket is ready for `events` before the deadline; false as soon as the server stops
  // listening.
  bool WaitWhileListening(short events, Clock::time_point deadline) const {
    while (listening_ != INVALID_SOCKET && Clock::now() < deadline) {
      if (WaitFor(socket_, events, std::min(deadline, Clock::now() + kStopCheck))) return true;
    }
    return false;
  }
  // The bytes the client still sends (raw, for TLS too), within bounds: a client that goes on
  // sending holds no thread.
  void Drain() {
    const auto deadline = Clock::now() + kMaxDrainTime;
    std::size_t drained = 0;
    while (drained < kMaxDrainBytes && WaitWhileListening(POLLIN, std::min(deadline, Clock::now() + kDrainQuiet))) {
      const ssize_t n = recv(socket_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return;
      drained += static_cast<std::size_t>(n);
    }
  }

  int socket_;
  Channel& channel_;
  ConnectionLimits limits_;
  const std::atomic<socket_t>& listening_;  // the server's socket; INVALID_SOCKET once it stops
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point request_deadline_ = Clock::now();
  std::size_t budget_ = 0;
  bool cut_ = false;
};

// A connection's requests, each through `process` (the library's process_request, given whether
// it is the last and where to say that the connection closed), as the library keeps a connection
// alive: up to its count of requests, each begun within its time-out.
template <typename Process>
void ServeRequests(BoundedConnection& connection, std::size_t max_count, std::chrono::seconds idle,
                   const Process& process) {
  for (std::size_t left = max_count; left > 0 && connection.WaitForRequest(idle); --left) {
    connection.BeginRequest();
    bool closed = false;
    if (!process(left == 1, closed) || closed || connection.Cut()) break;
  }
}

// An httplib::Server whose connections are served as above.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const ConnectionLimits& limits) : limits_(limits) {}

 private:
  bool process_and_close_socket(int socket) override {
    PlainChannel channel(socket);
    BoundedConnection connection(socket, channel, limits_, svr_sock_);
    ServeRequests(connection, keep_alive_max_count_, std::chrono::seconds(keep_alive_timeout_sec_),
                  [&](bool last, bool& closed) { return process_request(connection, last, closed, nullptr); });
    return true;
  }

  ConnectionLimits limits_;
};

// An httplib::SSLServer, for its OpenSSL context made from the certificate and key, whose
// connections are served as above, over TLS of their own.
class BoundedTlsServer final : public httplib::SSLServer {
 public:
  BoundedTlsServer(const std::string& certificate, const std::string& key, const ConnectionLimits& limits)
      : httplib::SSLServer(certificate.c_str(), key.c_str()), limits_(limits) {}

 private:
  bool process_and_close_socket(int socket) override {
    TlsChannel channel(ssl_context(), socket);
    BoundedConnection connection(socket, channel, limits_, svr_sock_);
    if (!connection.Open()) return false;
    ServeRequests(connection, keep_alive_max_count_, std::chrono::seconds(keep_alive_timeout_sec_),
                  [&](bool last, bool& closed) { return process_request(connection, last, closed, nullptr); });
    return true;
  }

  ConnectionLimits limits_;
};

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  constexpr std::size_t kMaxPortDigits = 5;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = Number(port, kMaxPortDigits);
  if (!number || *number > kMaxPort || !ParseIpAddress(host)) return std::nullopt;
  return ListenAddress{std::string(host), *number};
}

std::string ListenAddressText(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  const std::string plain(text.substr(0, text.find('%')));  // without an IPv6 zone
  IpAddress address;
  if (inet_pton(AF_INET, plain.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (plain.find(':') == std::string::npos || inet_pton(AF_INET6, plain.c_str(), address.bytes.data()) != 1) {
    return std::nullopt;
  }
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin())) {
    std::copy_n(address.bytes.begin() + kMappedPrefix.size(), kV4Bytes, address.bytes.begin());
    std::fill(address.bytes.begin() + kV4Bytes, address.bytes.end(), 0);
    address.v4 = true;
  }
  return address;
}

bool IsLoopback(const IpAddress& address) {
  if (address.v4) return address.bytes[0] == kV4Loopback;
  constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kV6Loopback;
}

std::optional<Network> ParseNetwork(std::string_view text) {
  constexpr std::size_t kMaxPrefixDigits = 3;
  const std::size_t slash = text.find('/');
  const auto base = ParseIpAddress(text.substr(0, slash));
  if (!base || text.substr(0, slash).find('%') != std::string_view::npos) return std::nullopt;
  const bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  const int bits = written_v6 ? kV6Bits : kV4Bits;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const auto number = Number(text.substr(slash + 1), kMaxPrefixDigits);
    if (!number || *number > bits) return std::nullopt;
    prefix = *number;
  }
  if (written_v6 && base->v4) {  // an IPv4-mapped network: its IPv4 part
    if (prefix < kMappedPrefixBits) return std::nullopt;
    prefix -= kMappedPrefixBits;
  }
  Network network{*base, prefix};
  if (!Contains(network, *base)) return std::nullopt;
  // No bits beyond the prefix: the base is its network's first address.
  IpAddress first = *base;
  for (int bit = prefix; bit < (base->v4 ? kV4Bits : kV6Bits); ++bit) first.bytes[bit / 8] &= ~(0x80 >> (bit % 8));
  if (first.bytes != base->bytes) return std::nullopt;
  return network;
}

bool Contains(const Network& network, const IpAddress& address) {
  if (network.base.v4 != address.v4) return false;
  for (int bit = 0; bit < network.prefix; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((network.base.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool ClientAllowed(const std::vector<Network>& allow, std::string_view remote) {
  const auto address = ParseIpAddress(remote);
  if (!address) return false;
  if (allow.empty()) return IsLoopback(*address);
  return std::any_of(allow.begin(), allow.end(), [&](const Network& n) { return Contains(n, *address); });
}

std::string ListenProblem(const ListenAddress& listen, const std::vector<Network>& allow) {
  const auto host = ParseIpAddress(listen.host);
  if (!host) return listen.host + " is not a numeric IP address";
  if (IsLoopback(*host) || !allow.empty()) return {};
  return "listening on " + ListenAddressText(listen) +
         " reaches beyond this machine: give the networks whose clients may see the line view "
         "(such as 10.0.0.0/8), or listen on 127.0.0.1";
}

bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  if (Trim(if_none_match) == "*") return true;
  while (!if_none_match.empty()) {
    const std::size_t comma = if_none_match.find(',');
    std::string_view tag = Trim(if_none_match.substr(0, comma));
    if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && tag.substr(1, tag.size() - 2) == etag) {
      return true;
    }
  }
  return false;
}

LineHttpServer::LineHttpServer(ServerOptions options, PageHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

LineHttpServer::~LineHttpServer() { Stop(); }

std::string LineHttpServer::Start() {
  if (server_) return "the line view's server was started before";
  const bool tls = !options_.tls_certificate.empty() || !options_.tls_key.empty();
  if (tls && (options_.tls_certificate.empty() || options_.tls_key.empty())) {
    return "HTTPS needs both a certificate and a key file";
  }
  if (std::string problem = ListenProblem(options_.listen, options_.allow); !problem.empty()) return problem;
  const ConnectionLimits limits{options_.read_timeout, options_.write_timeout, options_.request_timeout,
                                options_.max_request_bytes};
  if (tls) {
    server_ = std::make_unique<BoundedTlsServer>(options_.tls_certificate, options_.tls_key, limits);
  } else {
    server_ = std::make_unique<BoundedServer>(limits);
  }
  if (!server_->is_valid()) {
    return "cannot use the certificate " + options_.tls_certificate + " with the key " + options_.tls_key +
           " (missing, unreadable, not PEM, or not a pair)";
  }
  Configure();
  const ListenAddress& listen = options_.listen;
  port_ = listen.port == 0 ? server_->bind_to_any_port(listen.host)
                           : (server_->bind_to_port(listen.host, listen.port) ? listen.port : -1);
  if (port_ < 0) {
    return "cannot listen on " + ListenAddressText(listen) +
           ": the port is in use or the address is not this machine's";
  }
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_ = true;
  });
  // Stop before the listening has begun would not end it: wait for it to begin.
  while (!server_->is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void LineHttpServer::Stop() {
  if (!listener_.joinable()) return;
  server_->stop();
  listener_.join();
}

void LineHttpServer::Configure() {
  httplib::Server& server = *server_;
  const std::size_t threads = std::max<std::size_t>(options_.threads, 1);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_socket_options(ReuseAddress);
  const auto seconds_and_micros = [](std::chrono::milliseconds ms) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ms);
    return std::pair<time_t, time_t>(seconds.count(), std::chrono::microseconds(ms - seconds).count());
  };
  const auto [read_s, read_us] = seconds_and_micros(options_.read_timeout);
  const auto [write_s, write_us] = seconds_and_micros(options_.write_timeout);
  server.set_read_timeout(read_s, read_us);
  server.set_write_timeout(write_s, write_us);
  server.set_keep_alive_max_count(std::max<std::size_t>(options_.keep_alive_max_count, 1));
  server.set_keep_alive_timeout(options_.keep_alive_timeout.count());
  server.set_payload_max_length(options_.payload_max_length);

  httplib::Headers headers;
  for (const auto& [name, value] : kSecurityHeaders) headers.emplace(name, value);
  headers.emplace("Cache-Control", "no-cache");
  headers.emplace("Vary", "Accept-Encoding");  // the library compresses text for a client that takes gzip or br
  server.set_default_headers(std::move(headers));

  // Every request with a readable request line, whatever its method, before its body is read.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!ClientAllowed(options_.allow, req.remote_addr)) {
      Write(ErrorResponse(403, ReasonFor(403)), res);
    } else {
      Write(Answer(handler_, options_.log_error, req.method, req.target, req.get_header_value("If-None-Match")), res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A body announced with Expect: 100-continue is not asked for when it would be refused.
  server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    const bool page_method = req.method == "GET" || req.method == "HEAD";
    res.status = !ClientAllowed(options_.allow, req.remote_addr) ? 403 : page_method ? 100 : 405;
    if (res.status == 405) res.set_header("Allow", std::string(kAllowedMethods));
    return res.status;
  });
  // Every answer of 400 and above, the library's own included (414, an unreadable request line):
  // the reason as text where there is none. Handled, so that the library counts the body's length.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(std::string(ReasonFor(res.status)) + "\n", std::string(kErrorContentType));
    return httplib::Server::HandlerResponse::Handled;
  }));
  // No length on a 304: its body would have the length of the 200's.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 304) res.headers.erase("Content-Length");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(std::string(ReasonFor(500)) + "\n", std::string(kErrorContentType));
  });
}

}  // namespace lineview
