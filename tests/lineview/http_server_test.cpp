// The line view's server on real sockets at 127.0.0.1 (a free port each): bad requests each get
// their 4xx with a reason and the server goes on; the security headers on every answer; ETag and
// 304; HEAD; a page that throws; a stalled client; requests beyond their bytes or their time; more
// clients than threads; the allow-list; a port in use; stopping; HTTPS with a certificate made for
// the test, its connections read within the same bounds. Every wait is bounded. The rules the
// server goes by (addresses, networks, ETags) as tables of cases first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lineview/http_server.h"

namespace {

using namespace std::chrono_literals;
using lineview::LineHttpServer;
using lineview::Page;
using lineview::PageRequest;
using lineview::ServerOptions;

// ---- the rules, as tables

TEST(ListenAddress, AddressAndPortRead) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, int>> read;
  };
  const Case cases[] = {
      {"127.0.0.1:8470", std::pair{"127.0.0.1", 8470}},
      {"0.0.0.0:80", std::pair{"0.0.0.0", 80}},
      {"[::1]:8470", std::pair{"::1", 8470}},
      {"[::]:0", std::pair{"::", 0}},
      {"[fd00::12:1]:65535", std::pair{"fd00::12:1", 65535}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"localhost:8470", std::nullopt},
      {"::1:8470", std::nullopt},
      {"[::1]8470", std::nullopt},
      {"[127.0.0.1]:8470", std::nullopt},
      {"[::1:8470", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = lineview::ParseListenAddress(c.text);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->host, c.read->first) << c.text;
    EXPECT_EQ(read->port, c.read->second) << c.text;
    EXPECT_EQ(lineview::ListenAddressText(*read), c.text);
  }
}

TEST(AllowList, NetworksReadAndMatched) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // an IPv4 client on a dual-stack socket
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"192.168.4.7", "192.168.4.7", true},
      {"192.168.4.7", "192.168.4.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // IPv4 networks hold no IPv6 clients, and the other way round
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1%eth0", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const auto& c : cases) {
    const auto network = lineview::ParseNetwork(c.network);
    const auto address = lineview::ParseIpAddress(c.address);
    ASSERT_TRUE(network && address) << c.network << " " << c.address;
    EXPECT_EQ(lineview::Contains(*network, *address), c.contains) << c.network << " " << c.address;
  }
  for (const char* bad : {"10.0.0.0/33", "10.0.0.1/8", "10.0.0.0/", "10.0.0.0/x", "fd00::/129", "fd00::1/8",
                          "::ffff:10.0.0.0/95", "10.0.0", "example.com", "fe80::/10%eth0", ""}) {
    EXPECT_FALSE(lineview::ParseNetwork(bad)) << bad;
  }
}

TEST(AllowList, WhoMaySeeTheView) {
  const std::vector<lineview::Network> none;
  const std::vector<lineview::Network> line{*lineview::ParseNetwork("10.0.0.0/8"), *lineview::ParseNetwork("fd00::/8")};
  struct Case {
    const std::vector<lineview::Network>* allow;
    const char* remote;
    bool allowed;
  };
  const Case cases[] = {
      {&none, "127.0.0.1", true},  {&none, "127.9.9.9", true},
      {&none, "::1", true},        {&none, "::ffff:127.0.0.1", true},
      {&none, "10.0.0.1", false},  {&none, "::2", false},
      {&line, "10.1.1.1", true},   {&line, "fd00::5", true},
      {&line, "127.0.0.1", false}, {&line, "::1", false},
      {&line, "", false},          {&line, "garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lineview::ClientAllowed(*c.allow, c.remote), c.allowed) << c.remote;

  EXPECT_EQ(lineview::ListenProblem({"127.0.0.1", 8470}, none), "");
  EXPECT_EQ(lineview::ListenProblem({"::1", 8470}, none), "");
  EXPECT_EQ(lineview::ListenProblem({"0.0.0.0", 8470}, line), "");
  for (const char* host : {"0.0.0.0", "::", "10.1.2.3"}) {
    EXPECT_NE(lineview::ListenProblem({host, 8470}, none).find("reaches beyond this machine"), std::string::npos)
        << host;
  }
}

TEST(Etag, IfNoneMatchNamesIt) {
  struct Case {
    const char* if_none_match;
    bool matches;
  };
  const Case cases[] = {{"\"b1\"", true}, {"W/\"b1\"", true}, {"\"a\", \"b1\"", true}, {" \"x\" ,W/\"b1\" ", true},
                        {"*", true},      {"\"b2\"", false},  {"b1", false},           {"\"b1", false},
                        {"", false},      {"\"\"", false},    {"\"B1\"", false}};
  for (const auto& c : cases) EXPECT_EQ(lineview::EtagMatches(c.if_none_match, "b1"), c.matches) << c.if_none_match;
}

// ---- the server

// The pages of the tests: the board has an ETag, /benches throws, /yield waits at a gate (open
// unless a test closes it) and counts how many wait at once, a static file is cached for an hour.
class Pages {
 public:
  lineview::Response Answer(const PageRequest& request) {
    lineview::Response response;
    response.content_type = "text/html; charset=utf-8";
    switch (request.page) {
      case Page::kBoard:
        response.body = "the board";
        response.etag = "b1";
        return response;
      case Page::kBenches:
        throw std::runtime_error("the benches file is gone");
      case Page::kYield:
        Wait();
        break;
      case Page::kStatic:
        response.content_type = "text/javascript";
        response.cache_control = "max-age=3600";
        break;
      default:
        break;
    }
    response.body = lineview::RequestTarget(request);
    return response;
  }

  void CloseGate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // Whether `waiting` pages came to be waiting at the gate within the limit.
  bool WaitingWithin(int waiting, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= waiting; });
  }
  int MostWaiting() {
    std::lock_guard lock(mutex_);
    return most_waiting_;
  }

 private:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    most_waiting_ = std::max(most_waiting_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_; });
    --waiting_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  int waiting_ = 0;
  int most_waiting_ = 0;
};

ServerOptions OnAnyPort(ServerOptions options = {}) {
  options.listen = {"127.0.0.1", 0};
  return options;
}

// A server on a free port of 127.0.0.1 with the test pages; it logs a page's failure.
class Served {
 public:
  explicit Served(ServerOptions options = OnAnyPort()) {
    options.log_error = [this](const std::string& what) {
      std::lock_guard lock(mutex_);
      logged_ += what + "\n";
    };
    server_ =
        std::make_unique<LineHttpServer>(std::move(options), [this](const PageRequest& r) { return pages.Answer(r); });
    problem = server_->Start();
  }
  int Port() const { return server_->Port(); }
  LineHttpServer& Server() { return *server_; }
  std::string Logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }

  Pages pages;  // before the server, which calls it
  std::string problem;

 private:
  std::mutex mutex_;
  std::string logged_;
  std::unique_ptr<LineHttpServer> server_;
};

// How a test reaches the server: plainly, or over TLS trusting the server's certificate.
struct Reach {
  SSL_CTX* tls = nullptr;  // a client's context that trusts the certificate
  std::string ca;          // the certificate's file
};

httplib::Result Fetch(int port, const std::string& path, const httplib::Headers& headers = {},
                      const Reach& reach = {}) {
  httplib::Client client((reach.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port));
  if (reach.tls) {
    client.set_ca_cert_path(reach.ca);
    client.enable_server_certificate_verification(true);
  }
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  return client.Get(path, headers);
}

// What a server sent: status, headers, body.
struct Answer {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connection made by hand, for requests a client library will not send, and for seeing exactly
// what comes back; over TLS when given a client's context (once its handshake is done). Sending
// waits at most 3 s.
class RawConnection {
 public:
  explicit RawConnection(int port, SSL_CTX* tls = nullptr) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0 && (!tls || Handshake(tls));
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
    while (connected_ && !bytes.empty()) {
      short wait = 0;
      const ssize_t sent = SendSome(bytes, wait);
      if (sent < 0 || (sent == 0 && !Ready(wait, deadline))) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return connected_;
  }
  // One answer: its headers and as many bytes of body as its Content-Length says (none for a
  // HEAD or a 304); without a Content-Length, all until the server closes. Nothing when it does not come
  // within the limit.
  std::optional<Answer> Read(bool head = false, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto answer = Complete(head)) return answer;
      if (!Receive(deadline)) return closed_ ? Complete(head, true) : std::nullopt;
    }
  }
  // Whether the server closes the connection within the limit (bytes it sends first are kept).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Receive(deadline)) {
    }
    return closed_;
  }
  // Bytes received and not yet read as an answer.
  const std::string& Unread() const { return received_; }

 private:
  static constexpr std::chrono::seconds kSendLimit{3};

  // Waits for bytes until the deadline; false when none came or the connection closed.
  bool Receive(std::chrono::steady_clock::time_point deadline) {
    char buffer[65536];
    while (!closed_) {
      short wait = 0;
      const ssize_t n = ReceiveSome(buffer, sizeof buffer, wait);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      closed_ = n < 0;
      if (!closed_ && !Ready(wait, deadline)) return false;
    }
    return false;
  }
  // One step of I/O on the non-blocking socket: the bytes moved, -1 at the connection's end or
  // failure, or 0 when the socket must first be ready for `wait` (POLLIN or POLLOUT).
  ssize_t SendSome(std::string_view bytes, short& wait) {
    wait = POLLOUT;
    if (!ssl_) return Plain(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    std::size_t sent = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &sent);
    return result == 1 ? static_cast<ssize_t>(sent) : TlsWait(result, wait);
  }
  ssize_t ReceiveSome(char* buffer, std::size_t size, short& wait) {
    wait = POLLIN;
    if (!ssl_) {
      const ssize_t n = recv(fd_, buffer, size, 0);
      return n == 0 ? -1 : Plain(n);
    }
    std::size_t received = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_.get(), buffer, size, &received);
    return result == 1 ? static_cast<ssize_t>(received) : TlsWait(result, wait);
  }
  static ssize_t Plain(ssize_t result) { return result >= 0 ? result : errno == EAGAIN || errno == EINTR ? 0 : -1; }
  // 0 with what a TLS call that did not succeed waits for, or -1 when it failed for good (the
  // server's close_notify included).
  ssize_t TlsWait(int result, short& wait) {
    const int error = SSL_get_error(ssl_.get(), result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
    wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return 0;
  }
  // Whether the socket is ready for `wait` before the deadline.
  bool Ready(short wait, std::chrono::steady_clock::time_point deadline) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, wait, 0};
    return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  bool Handshake(SSL_CTX* tls) {
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
    for (;;) {
      ERR_clear_error();
      const int result = SSL_connect(ssl_.get());
      if (result == 1) return true;
      short wait = 0;
      if (TlsWait(result, wait) < 0 || !Ready(wait, deadline)) return false;
    }
  }
  // The first answer in what was received, taken out of it, once it is all there.
  std::optional<Answer> Complete(bool head, bool closed = false) {
    const std::size_t end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    auto answer = StatusAndHeaders(std::string_view(received_).substr(0, end));
    if (!answer) return std::nullopt;
    const std::size_t after = end + 4;
    const std::string length = answer->Header("Content-Length");
    std::size_t body = 0;
    if (head || answer->status == 304) {
      body = 0;  // neither has a body, whatever its headers say
    } else if (!length.empty()) {
      body = std::stoul(length);
    } else if (closed) {
      body = received_.size() - after;
    } else {
      return std::nullopt;  // the body ends when the connection does
    }
    if (received_.size() - after < body) return std::nullopt;
    answer->body = received_.substr(after, body);
    received_.erase(0, after + body);
    return answer;
  }
  static std::optional<Answer> StatusAndHeaders(std::string_view text) {
    std::size_t at = text.find("\r\n");
    const std::string_view status_line = text.substr(0, at);
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    Answer answer;
    answer.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    while (at != std::string_view::npos) {
      const std::size_t start = at + 2;
      at = text.find("\r\n", start);
      const std::string_view line = text.substr(start, at == std::string_view::npos ? at : at - start);
      const std::size_t colon = line.find(": ");
      if (colon != std::string_view::npos) answer.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return answer;
  }

  int fd_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

std::optional<Answer> Exchange(int port, std::string_view request, bool head = false) {
  RawConnection connection(port);
  if (!connection.Send(request)) return std::nullopt;
  return connection.Read(head);
}

void ExpectSecurityHeaders(const Answer& answer, const std::string& what) {
  for (const auto& [name, value] : lineview::kSecurityHeaders) {
    EXPECT_EQ(answer.headers.count(std::string(name)), 1u) << what << ": " << name;
    EXPECT_EQ(answer.Header(std::string(name)), value) << what << ": " << name;
  }
  for (const auto& [name, value] : answer.headers) {
    EXPECT_FALSE(name.starts_with("Access-Control-")) << what << ": " << name;
    EXPECT_NE(name, "EXCEPTION_WHAT") << what;
  }
}

void ExpectGoodGet(int port, const std::string& after, const Reach& reach = {}) {
  const auto board = Fetch(port, "/", {}, reach);
  ASSERT_TRUE(board) << "after " << after << ": " << httplib::to_string(board.error());
  EXPECT_EQ(board->status, 200) << "after " << after;
  EXPECT_EQ(board->body, "the board") << "after " << after;
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

TEST(LineHttpServer, BadRequestsGetTheir4xxAndTheServerGoesOn) {
  Served served;
  ASSERT_EQ(served.problem, "");
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown path", Get("/nowhere"), 404, "no such page"},
      {"a control character in a serial", Get("/unit/A%0D%0ASet-Cookie:x"), 400, "serial: holds a control character"},
      {"a malformed date", Get("/yield?since=2026-13-01"), 400, "since: not a time"},
      {"a duplicate parameter", Get("/failures?station=A&station=B"), 400, "station: given more than once"},
      {"an unknown parameter", Get("/benches?debug=1"), 400, "unknown parameter: debug"},
      {"a window the wrong way round", Get("/yield?since=2026-12-16&until=2026-12-15"), 400,
       "until must be after since"},
      {"a 100 KB address", Get("/yield?station=" + std::string(100 * 1024, 'a')), 414, "longer than 8 KiB"},
      {"an 8 KB address within the line's limit", Get("/unit/" + std::string(8150, 'a')), 400, "serial: longer than"},
      {"POST", "POST /yield HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=1", 405,
       "GET and HEAD only"},
      {"PUT", "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, "GET and HEAD only"},
      {"DELETE", "DELETE /unit/A HTTP/1.1\r\nHost: t\r\n\r\n", 405, "GET and HEAD only"},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 405, "GET and HEAD only"},
      {"POST that waits for 100-continue",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99\r\nExpect: 100-continue\r\n\r\n", 405, "GET and HEAD only"},
      {"a garbage request line", "\x16\x03\x01 hello\r\n\r\n", 400, "bad request"},
      {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", 400, "bad request"},
      {"HTTP/2 on a plain connection", "GET / HTTP/2.0\r\n\r\n", 400, "bad request"},
      {"an absolute target", Get("http://elsewhere/"), 400, "malformed request target"},
  };
  for (const auto& c : cases) {
    const auto answer = Exchange(served.Port(), c.request);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_NE(answer->body.find(c.reason), std::string::npos) << c.what << ": " << answer->body;
    EXPECT_EQ(answer->Header("Content-Type"), lineview::kErrorContentType) << c.what;
    if (c.status == 405) {
      EXPECT_EQ(answer->Header("Allow"), "GET, HEAD") << c.what;
    }
    ExpectSecurityHeaders(*answer, c.what);
    ExpectGoodGet(served.Port(), c.what);
  }
}

TEST(LineHttpServer, SecurityHeadersOnEveryAnswer) {
  Served served;
  ASSERT_EQ(served.problem, "");
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {Get("/"), 200},
      {Get("/no/such/page"), 404},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {Get("/" + std::string(9000, 'a')), 414},  // the library's own answer
      {"nonsense\r\n\r\n", 400},                 // and this
      {Get("/benches"), 500},
  };
  for (const auto& c : cases) {
    const auto answer = Exchange(served.Port(), c.request);
    ASSERT_TRUE(answer) << c.status;
    EXPECT_EQ(answer->status, c.status);
    ExpectSecurityHeaders(*answer, std::to_string(c.status));
    EXPECT_EQ(answer->Header("Cache-Control"), "no-cache") << c.status;
    EXPECT_EQ(answer->headers.count("Cache-Control"), 1u) << c.status;
  }
  // A page's own caching takes the place of no-cache.
  const auto file = Exchange(served.Port(), Get("/static/app.js"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->Header("Content-Type"), "text/javascript");
  EXPECT_EQ(file->headers.count("Cache-Control"), 1u);
  EXPECT_EQ(file->Header("Cache-Control"), "max-age=3600");
  ExpectSecurityHeaders(*file, "a static file");
}

TEST(LineHttpServer, AnEtagNamedByIfNoneMatchGets304WithoutBody) {
  Served served;
  ASSERT_EQ(served.problem, "");
  const auto first = Fetch(served.Port(), "/");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("ETag"), "\"b1\"");

  RawConnection again(served.Port());
  ASSERT_TRUE(again.Send("GET / HTTP/1.1\r\nIf-None-Match: \"b1\"\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(again.ClosedWithin(3s));
  const std::string sent = again.Unread();
  EXPECT_TRUE(sent.starts_with("HTTP/1.1 304 ")) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n")) << "a body after the headers: " << sent;
  EXPECT_NE(sent.find("ETag: \"b1\"\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Content-Length"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Content-Security-Policy: "), std::string::npos) << sent;

  // On a kept-alive connection the 304 ends with its headers, and the next answer follows it.
  RawConnection kept(served.Port());
  for (const char* tag : {"W/\"b1\"", "\"other\", \"b1\"", "\"b0\""}) {
    ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\nIf-None-Match: " + std::string(tag) + "\r\n\r\n"));
    const auto answer = kept.Read();
    ASSERT_TRUE(answer) << tag;
    const bool named = std::string_view(tag) != "\"b0\"";
    EXPECT_EQ(answer->status, named ? 304 : 200) << tag;
    EXPECT_EQ(answer->body, named ? "" : "the board") << tag;
  }
  EXPECT_EQ(kept.Unread(), "");
  // A page without an ETag is always sent.
  const auto unit = Fetch(served.Port(), "/unit/A", {{"If-None-Match", "*"}});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->status, 200);
}

TEST(LineHttpServer, HeadAnswersHeadersOnly) {
  Served served;
  ASSERT_EQ(served.problem, "");
  RawConnection connection(served.Port());
  ASSERT_TRUE(connection.Send("HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(connection.ClosedWithin(3s));
  const std::string sent = connection.Unread();
  EXPECT_TRUE(sent.starts_with("HTTP/1.1 200 ")) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n")) << "a body after the headers: " << sent;
  EXPECT_NE(sent.find("Content-Length: 9\r\n"), std::string::npos) << "the GET's length: " << sent;

  const auto missing = Exchange(served.Port(), "HEAD /nowhere HTTP/1.1\r\n\r\n", true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  ExpectSecurityHeaders(*missing, "HEAD of a missing page");
}

TEST(LineHttpServer, APageThatThrowsGets500AndTheServerGoesOn) {
  Served served;
  ASSERT_EQ(served.problem, "");
  for (int i = 0; i < 3; ++i) {
    const auto failed = Fetch(served.Port(), "/benches");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "internal error\n");  // nothing of what went wrong
    ExpectGoodGet(served.Port(), "a page that threw");
  }
  EXPECT_NE(served.Logged().find("/benches: the benches file is gone"), std::string::npos) << served.Logged();
}

TEST(LineHttpServer, AStalledClientHoldsUpNoOther) {
  ServerOptions options = OnAnyPort();
  options.read_timeout = 1500ms;
  Served served(options);
  ASSERT_EQ(served.problem, "");
  RawConnection stalled(served.Port());
  ASSERT_TRUE(stalled.Send("GET /yield?since=2026-"));

  // Answered while the stalled request is still open (the client gives up after 2 s).
  ExpectGoodGet(served.Port(), "a client stalled");
  EXPECT_FALSE(stalled.ClosedWithin(0ms));

  // The stalled one is dropped after the read time-out, with nothing served to it.
  EXPECT_TRUE(stalled.ClosedWithin(4s));
  EXPECT_EQ(stalled.Unread().find("200 OK"), std::string::npos) << stalled.Unread();
}

// The library alone would read a line however long, and wait for each byte the read time-out.
// A line or headers answered before their end were read only to their bound, not whole into
// memory. Requests sent together on one connection are each answered.
void ExpectRequestsCutShort(int port, const Reach& reach) {
  struct Case {
    const char* what;
    std::string request;  // never ends
    int status;
  };
  std::string headers = "GET / HTTP/1.1\r\n";
  while (headers.size() < 20 * 1024) headers += "X-Filler: 0123456789\r\n";
  const Case cases[] = {
      {"a line without end", "GET /" + std::string(64 * 1024, 'a'), 414},
      {"headers without end", headers, 400},
  };
  for (const auto& c : cases) {
    RawConnection connection(port, reach.tls);
    ASSERT_TRUE(connection.Send(c.request)) << c.what;
    const auto answer = connection.Read();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
    ExpectSecurityHeaders(*answer, c.what);
    EXPECT_TRUE(connection.ClosedWithin(3s)) << c.what;
    ExpectGoodGet(port, c.what, reach);
  }
  RawConnection pipelined(port, reach.tls);
  ASSERT_TRUE(pipelined.Send(Get("/") + Get("/unit/A") + "HEAD /benches HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const auto board = pipelined.Read();
  const auto unit = pipelined.Read();
  const auto benches = pipelined.Read(true);
  ASSERT_TRUE(board && unit && benches);
  EXPECT_EQ(board->body, "the board");
  EXPECT_EQ(unit->body, "/unit/A");
  EXPECT_EQ(benches->status, 500);
}

TEST(LineHttpServer, ARequestBeyondItsBytesIsCutShort) {
  Served served;
  ASSERT_EQ(served.problem, "");
  ExpectRequestsCutShort(served.Port(), {});
}

// Whether the server closes a connection sent `bytes` one every 100 ms (well within the read
// time-out of the options below), over and over, within 5 s. `meanwhile` is called after the
// third byte.
bool ClosedWhileTrickling(RawConnection& trickle, std::string_view bytes, const std::function<void()>& meanwhile) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; std::chrono::steady_clock::now() - start < 5s; ++i) {
    trickle.Send(bytes.substr(i % bytes.size(), 1));
    if (i == 3) meanwhile();
    if (trickle.ClosedWithin(100ms)) return true;
  }
  return false;
}

ServerOptions WithRequestTimeout(ServerOptions options) {
  options.read_timeout = 1500ms;
  options.request_timeout = 1000ms;
  return options;
}

// A request trickled in is cut at its time limit, and another client is answered meanwhile.
void ExpectTrickledRequestCut(const ServerOptions& options, const Reach& reach) {
  Served served(WithRequestTimeout(options));
  ASSERT_EQ(served.problem, "");
  RawConnection trickle(served.Port(), reach.tls);
  EXPECT_TRUE(ClosedWhileTrickling(trickle, "GET /yield?station=" + std::string(1000, 'a'), [&] {
    ExpectGoodGet(served.Port(), "a client began trickling", reach);
    EXPECT_FALSE(trickle.ClosedWithin(0ms));
  }));
  EXPECT_TRUE(trickle.Unread().starts_with("HTTP/1.1 400 ")) << trickle.Unread();
}

TEST(LineHttpServer, ARequestTrickledInIsCutAtItsTimeLimit) { ExpectTrickledRequestCut(OnAnyPort(), {}); }

// A cut client that goes on sending, a byte every 50 ms and reading nothing, does not keep the one
// thread: a request queued behind it is answered within its client's 2 s while the bytes still
// come (the cut at 500 ms, its unread bytes drained for at most a second).
void ExpectCutClientHoldsNoThread(ServerOptions options, const Reach& reach) {
  options.threads = 1;
  options.request_timeout = 500ms;
  Served served(options);
  ASSERT_EQ(served.problem, "");
  RawConnection trickle(served.Port(), reach.tls);
  ASSERT_TRUE(trickle.Send("GET /"));
  std::atomic<bool> answered = false;
  auto trickling = std::async(std::launch::async, [&] {
    for (const auto end = std::chrono::steady_clock::now() + 6s; !answered && std::chrono::steady_clock::now() < end;) {
      trickle.Send("a");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(100ms);  // the trickle holds the thread
  ExpectGoodGet(served.Port(), "a client trickling", reach);
  answered = true;
}

TEST(LineHttpServer, ACutClientThatGoesOnSendingHoldsNoThread) { ExpectCutClientHoldsNoThread(OnAnyPort(), {}); }

TEST(LineHttpServer, MoreClientsThanThreadsAreAllAnswered) {
  constexpr int kThreads = 2;
  constexpr int kClients = 6;
  ServerOptions options = OnAnyPort();
  options.threads = kThreads;
  Served served(options);
  ASSERT_EQ(served.problem, "");
  served.pages.CloseGate();
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      httplib::Client client("127.0.0.1", served.Port());
      client.set_read_timeout(10);
      const auto answer = client.Get("/yield?station=" + std::to_string(i));
      return answer ? answer->status : -1;
    }));
  }
  // The pool's threads all hold a request at the gate; no more are taken up while they do.
  ASSERT_TRUE(served.pages.WaitingWithin(kThreads, 5s));
  EXPECT_FALSE(served.pages.WaitingWithin(kThreads + 1, 300ms));
  served.pages.OpenGate();
  for (auto& client : clients) {
    ASSERT_EQ(client.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(client.get(), 200);
  }
  EXPECT_EQ(served.pages.MostWaiting(), kThreads);
}

TEST(LineHttpServer, AClientOutsideTheAllowListIsForbidden) {
  ServerOptions options = OnAnyPort();
  options.allow = {*lineview::ParseNetwork("10.0.0.0/8")};
  Served served(options);
  ASSERT_EQ(served.problem, "");
  for (const std::string& request :
       {Get("/"), Get("/nowhere"), std::string("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n")}) {
    const auto answer = Exchange(served.Port(), request);
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->status, 403) << request;
    EXPECT_NE(answer->body.find("forbidden"), std::string::npos) << answer->body;
    ExpectSecurityHeaders(*answer, "403");
  }
}

TEST(LineHttpServer, RefusesToStartWhereItMustNot) {
  ServerOptions beyond;
  beyond.listen = {"0.0.0.0", 0};
  LineHttpServer open_to_all(beyond, [](const PageRequest&) { return lineview::Response{}; });
  EXPECT_NE(open_to_all.Start().find("reaches beyond this machine"), std::string::npos);

  Served first;
  ASSERT_EQ(first.problem, "");
  ServerOptions same_port;
  same_port.listen = {"127.0.0.1", first.Port()};
  LineHttpServer second(same_port, [](const PageRequest&) { return lineview::Response{}; });
  EXPECT_NE(second.Start().find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos);
  ExpectGoodGet(first.Port(), "a second server on its port");

  ServerOptions half_tls = OnAnyPort();
  half_tls.tls_certificate = "/nonexistent/cert.pem";
  LineHttpServer no_key(half_tls, [](const PageRequest&) { return lineview::Response{}; });
  EXPECT_NE(no_key.Start().find("both a certificate and a key"), std::string::npos);
  half_tls.tls_key = "/nonexistent/key.pem";
  LineHttpServer missing_files(half_tls, [](const PageRequest&) { return lineview::Response{}; });
  EXPECT_NE(missing_files.Start().find("cannot use the certificate /nonexistent/cert.pem"), std::string::npos);
}

// Stop does not wait out the read time-out (5 s) of a client in the middle of a request, of one
// that has sent nothing (over TLS: not even its hello), or of one kept alive.
void ExpectStopEndsConnections(const ServerOptions& options, const Reach& reach) {
  Served served(options);
  ASSERT_EQ(served.problem, "");
  RawConnection kept(served.Port(), reach.tls);
  ASSERT_TRUE(kept.Send(Get("/")));
  const auto answer = kept.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  RawConnection stalled(served.Port(), reach.tls);
  ASSERT_TRUE(stalled.Send("GET /yie"));
  RawConnection silent(served.Port());
  ExpectGoodGet(served.Port(), "stalled clients", reach);  // by now the stalled ones are being read

  auto stopped = std::async(std::launch::async, [&] { served.Server().Stop(); });
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(kept.ClosedWithin(1s));
  EXPECT_TRUE(stalled.ClosedWithin(1s));
  EXPECT_TRUE(silent.ClosedWithin(1s));
  EXPECT_FALSE(Fetch(served.Port(), "/", {}, reach));
}

TEST(LineHttpServer, StopEndsItsConnectionsAndReturns) { ExpectStopEndsConnections(OnAnyPort(), {}); }

// A throwaway certificate for 127.0.0.1, made with the openssl command.
class TlsFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "line_tls_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        Key() + " -out " + Certificate() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    client_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(client_);
    ASSERT_EQ(SSL_CTX_load_verify_locations(client_.get(), Certificate().c_str(), nullptr), 1);
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_PEER, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Certificate() const { return (dir_ / "cert.pem").string(); }
  std::string Key() const { return (dir_ / "key.pem").string(); }
  ServerOptions Https() const {
    ServerOptions options = OnAnyPort();
    options.tls_certificate = Certificate();
    options.tls_key = Key();
    return options;
  }
  Reach Trusting() const { return {client_.get(), Certificate()}; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_{nullptr, SSL_CTX_free};
};

TEST_F(TlsFiles, ServesHttpsVerifiedAgainstItsCertificate) {
  ServerOptions options = OnAnyPort();
  options.tls_certificate = Certificate();
  options.tls_key = Key();
  Served served(options);
  ASSERT_EQ(served.problem, "");

  httplib::SSLClient client("127.0.0.1", served.Port());
  client.set_ca_cert_path(Certificate());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  const auto board = client.Get("/");
  ASSERT_TRUE(board) << httplib::to_string(board.error());
  EXPECT_EQ(board->status, 200);
  EXPECT_EQ(board->body, "the board");
  EXPECT_EQ(board->get_header_value("X-Content-Type-Options"), "nosniff");
  const auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Plain HTTP gets no page from it.
  const auto plain = Fetch(served.Port(), "/");
  EXPECT_TRUE(!plain || plain->status != 200);
  // Nor does a client that trusts another certificate.
  httplib::SSLClient doubting("127.0.0.1", served.Port());
  doubting.enable_server_certificate_verification(true);
  doubting.set_ca_cert_path(Key());  // no certificate in it
  doubting.set_connection_timeout(2);
  EXPECT_FALSE(doubting.Get("/"));
}

TEST_F(TlsFiles, AKeyThatIsNotTheCertificatesIsRefused) {
  ServerOptions options = OnAnyPort();
  options.tls_certificate = Certificate();
  options.tls_key = Certificate();
  LineHttpServer server(options, [](const PageRequest&) { return lineview::Response{}; });
  EXPECT_NE(server.Start().find("cannot use the certificate"), std::string::npos);
}

// Over TLS, a request is read within the same bounds as a plain one.
TEST_F(TlsFiles, ARequestOverTlsBeyondItsBytesIsCutShort) {
  Served served(Https());
  ASSERT_EQ(served.problem, "");
  ExpectRequestsCutShort(served.Port(), Trusting());
}

TEST_F(TlsFiles, ARequestTrickledInOverTlsIsCutAtItsTimeLimit) {
  ExpectTrickledRequestCut(Https(), Trusting());

  // So is a handshake: a record header for 16 KiB of it, then its bytes.
  Served served(WithRequestTimeout(Https()));
  ASSERT_EQ(served.problem, "");
  RawConnection hello(served.Port());
  ASSERT_TRUE(hello.Send("\x16\x03\x01\x40\x00"));
  EXPECT_TRUE(ClosedWhileTrickling(hello, "\x01\x00\x3f\xfc", [] {}));
}

TEST_F(TlsFiles, ACutTlsClientThatGoesOnSendingHoldsNoThread) { ExpectCutClientHoldsNoThread(Https(), Trusting()); }

TEST_F(TlsFiles, StopEndsItsTlsConnectionsAndReturns) { ExpectStopEndsConnections(Https(), Trusting()); }

}  // namespace
