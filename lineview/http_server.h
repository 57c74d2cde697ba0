#pragma once
// The line view's HTTP(S) server, on cpp-httplib: GET and HEAD only, every request read by
// ParseRequest and answered by the page handler, from a bounded pool of threads with time-outs.
// Every answer, errors included, carries the security headers (kSecurityHeaders) and
// Cache-Control: no-cache; errors are plain text with a short reason. A client outside the
// allow-list gets 403 whatever it asks. A page's ETag makes an If-None-Match that names it a 304.
//
// What cpp-httplib 0.11.4 (Debian's compiled library) does itself, and this relies on:
// - a request line it cannot read (an unknown method, no HTTP/1.x version) gets 400, one over
//   8192 bytes 414 (CPPHTTPLIB_REQUEST_URI_MAX_LENGTH, compiled into the library);
// - a connection holds one of the pool's threads while open (an idle kept-alive one up to the
//   keep-alive time-out); connections beyond the pool's size wait, accepted, in its queue;
// - a Range request for a 200 gets 206 with the part (416 beyond the end); text is compressed for a
//   client that accepts gzip or br;
// - SIGPIPE is ignored by the process from the first server made.
// What it does not, and every connection here is served through a stream of its own for (an HTTPS
// one with TLS by OpenSSL, from the library's context): it reads a line whole into memory however
// long (only then answering 414), and waits the read time-out for each byte, so that a client
// sending a byte at a time holds a thread for good. Here a request's line and headers must come
// within max_request_bytes and request_timeout, and a TLS handshake within request_timeout.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lineview/request.h"

namespace httplib {
class Server;
}

namespace lineview {

// What a page answers.
struct Response {
  int status = 200;
  std::string content_type;  // "text/html; charset=utf-8" and the like; empty: plain text
  std::string body;
  std::string etag;           // printable ASCII without quotes; a 200 sends it, an If-None-Match naming it gets 304
  std::string cache_control;  // empty: no-cache (the browser asks again, with the ETag)
};
// Called from the server's threads, several at once (at most ServerOptions::threads).
using PageHandler = std::function<Response(const PageRequest&)>;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};
inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";

// The address and port to listen on: "ADDR:PORT" or "[V6ADDR]:PORT", the address numeric (no
// host names), the port 0 to 65535 (0: any free port).
struct ListenAddress {
  std::string host = "127.0.0.1";  // numeric; an IPv6 address without brackets
  int port = 8470;
};
std::optional<ListenAddress> ParseListenAddress(std::string_view text);
std::string ListenAddressText(const ListenAddress& address);  // as ParseListenAddress reads it

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 one (::ffff:10.1.2.3) is its IPv4 address.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4
  bool v4 = false;
};
// Numeric only; an IPv6 zone (fe80::1%eth0) is dropped.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
bool IsLoopback(const IpAddress& address);  // 127.0.0.0/8 or ::1

// A network of clients: "10.0.0.0/8", "fd00::/8", or one address ("192.168.4.7", a /32 or /128).
// Bits set beyond the prefix are refused, as the mistake they usually are.
struct Network {
  IpAddress base;
  int prefix = 0;
};
std::optional<Network> ParseNetwork(std::string_view text);
bool Contains(const Network& network, const IpAddress& address);

// Whether a client at `remote` (as the socket gives it) may see the line view: when in one of the
// networks; with none, when it is on this machine (loopback).
bool ClientAllowed(const std::vector<Network>& allow, std::string_view remote);
// Why the server must not listen at `listen` with the allow-list: beyond loopback it needs one.
// Empty when it may.
std::string ListenProblem(const ListenAddress& listen, const std::vector<Network>& allow);

// Whether an If-None-Match header names the ETag `etag` (unquoted): "*", or a list of quoted tags,
// weak ones (W/"...") compared as strong ones.
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

struct ServerOptions {
  ListenAddress listen{};
  std::string tls_certificate;  // PEM files, both or neither; with them the server speaks HTTPS only
  std::string tls_key;
  std::vector<Network> allow;  // the clients' networks; empty: clients on this machine only
  std::size_t threads = 8;     // connections served at once
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::size_t keep_alive_max_count = 100;  // requests on one connection
  std::chrono::seconds keep_alive_timeout{2};
  std::size_t payload_max_length = 1024;  // a request's body; never read (GET only)
  // A request's line and headers, all of them, within these (beyond: 414 for a long line, else
  // 400, and the connection ends); a TLS handshake within the time too.
  std::size_t max_request_bytes = 16 * 1024;
  std::chrono::milliseconds request_timeout{10000};
  // Why a page failed (its client sees "internal error"); called from the server's threads.
  std::function<void(const std::string&)> log_error;
};

class LineHttpServer {
 public:
  LineHttpServer(ServerOptions options, PageHandler handler);
  ~LineHttpServer();  // stops
  LineHttpServer(const LineHttpServer&) = delete;
  LineHttpServer& operator=(const LineHttpServer&) = delete;

  // Listens and serves on a thread of its own. Empty when serving, else why it cannot: no
  // allow-list beyond loopback, TLS files missing or unreadable, the address in use or not this
  // machine's. Once only.
  std::string Start();
  // Stops listening and returns when the connections have ended, at once: one waiting for its
  // client's bytes ends without them.
  void Stop();
  int Port() const { return port_; }  // the port listened on (the one picked for port 0)

 private:
  void Configure();

  ServerOptions options_;
  PageHandler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listen_returned_{false};
  int port_ = 0;
};

}  // namespace lineview
