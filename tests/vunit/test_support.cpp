/*
 * Acts as the tool's end of a unit's socket and builds the reports sent over it. The socket is of
 * the sequenced-packet kind, so one send or receive carries one whole report and no framing is
 * needed. ToolClient holds one descriptor, with -1 for none: connecting closes the old one first,
 * and sending or receiving without one fails at once. Receiving waits in poll, so its timeout
 * bounds it.
 */
#include "test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vunit::test {

Report Command(std::initializer_list<std::uint8_t> bytes, int dataBytes) {
  Report r(static_cast<std::size_t>(dataBytes) + 1, 0x00);
  r[0] = kCommandReportId;
  std::size_t i = 1;
  // at() throws when the bytes outgrow the report: with dataBytes 5, a sixth byte would land at
  // index 6 of a 6-byte report.
  for (std::uint8_t b : bytes) r.at(i++) = b;
  return r;
}

ToolClient::~ToolClient() { Close(); }

bool ToolClient::Connect(const std::string& socketPath) {
  Close();
  const std::optional<sockaddr_un> sa = platform::UnixSocketAddress(socketPath);
  if (!sa) return false;
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    Close();
    return false;
  }
  return true;
}

void ToolClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ToolClient::Send(const Report& report) {
  // MSG_NOSIGNAL turns a send to a unit that has gone into a false result; SIGPIPE would end the
  // test process.
  return fd_ >= 0 && ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(report.size());
}

bool ToolClient::SendNoWait(const Report& report) {
  return fd_ >= 0 &&
         ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(report.size());
}

std::optional<Report> ToolClient::Receive(std::chrono::milliseconds timeout, bool* closed) {
  if (closed != nullptr) *closed = false;
  if (fd_ < 0) return std::nullopt;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Report buf(4096);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) {
    if (closed != nullptr) *closed = true;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<Report> ToolClient::ReceiveId(std::uint8_t id, std::chrono::milliseconds timeout) {
  // Fixed once, so the messages skipped below use up the caller's time and a steady live stream
  // cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Report> r = Receive(left);
    if (!r) return std::nullopt;
    if (!r->empty() && (*r)[0] == id) return r;
  }
}

std::optional<Report> ToolClient::ConnectAndTakeDescriptor(const std::string& socketPath) {
  if (!Connect(socketPath)) return std::nullopt;
  return Receive(2s);
}

}  // namespace vunit::test
