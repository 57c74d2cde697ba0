/*
 * Passes TCP connections from a loopback port to a target, and lets a test cut or silence them
 * while they run. An acceptor thread takes each connection and holds it, drops it, or connects it
 * to the target and starts a pump thread that copies bytes both ways. Atomic flags steer these
 * threads, and the mutex guards the socket lists they share with the caller.
 */
#include "tests/records/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Bounds each wait, so a thread with nothing to read still notices a changed flag.
constexpr int kPollMs = 20;

// Tries each address the name resolves to and returns the first that connects, or -1. The caller
// owns the descriptor.
int Connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

TcpForwarder::TcpForwarder(std::string target_host, int target_port)
    : host_(std::move(target_host)), target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one, and getsockname reads it back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

TcpForwarder::~TcpForwarder() {
  stopping_ = true;
  Close();
  // The acceptor goes first because it adds to pumps_. Once all threads are joined, held_ needs no
  // lock.
  acceptor_.join();
  for (auto& pump : pumps_) pump.join();
  for (int fd : held_) close(fd);
  close(listener_);
}

void TcpForwarder::Open() {
  black_hole_ = false;
  open_ = true;
}

void TcpForwarder::BlackHole() { black_hole_ = true; }

void TcpForwarder::Close() {
  open_ = false;
  CutAll();
}

void TcpForwarder::CutAll() {
  std::lock_guard lock(mutex_);
  // Shutdown wakes the pump, whose read then ends; closing is left to the pump.
  for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  for (int fd : held_) shutdown(fd, SHUT_RDWR);
}

// While closed, a connection is accepted and dropped at once: to the client that is a server
// that is not there.
void TcpForwarder::Serve() {
  while (!stopping_) {
    pollfd fd{listener_, POLLIN, 0};
    if (poll(&fd, 1, kPollMs) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (black_hole_) {
      std::lock_guard lock(mutex_);
      held_.push_back(client);
      continue;
    }
    const int server = open_ ? Connect(host_, target_port_) : -1;
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void TcpForwarder::Pump(int client, int server) {
  char buffer[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool done = false;
  while (!done && !stopping_) {
    if (black_hole_) {  // read nothing, pass nothing, close nothing
      poll(nullptr, 0, kPollMs);
      continue;
    }
    if (poll(fds, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // An end, an error or a short send on either side ends both. MSG_NOSIGNAL keeps a vanished
      // peer from raising SIGPIPE.
      done = n <= 0 || send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
    }
  }
  // Removed and closed under one lock, so CutAll cannot reach a reused descriptor number.
  std::lock_guard lock(mutex_);
  std::erase(sockets_, client);
  std::erase(sockets_, server);
  close(client);
  close(server);
}
