#pragma once
// Scratch directories and a minimal virtual unit for the HID tests.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_files.h"

namespace hbcal_test {

using ::BindSocketFile;
using ::TempDir;
using ::UnixAddress;

// One virtual unit: a listening socket that serves one connection the way a unit does.
class FakeUnit {
 public:
  enum class Greeting { Descriptor, HangUp };

  explicit FakeUnit(std::string path) : path_(std::move(path)), listen_(BindSocketFile(path_, true)) {}
  ~FakeUnit() {
    if (server_.joinable()) server_.join();
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
    ::unlink(path_.c_str());
  }
  FakeUnit(const FakeUnit&) = delete;
  FakeUnit& operator=(const FakeUnit&) = delete;

  bool Listening() const { return listen_ >= 0; }
  const std::string& path() const { return path_; }

  // Accepts the next connection on a thread of its own and greets it: the descriptor as the first
  // message, or hanging up at once.
  void Serve(std::vector<std::uint8_t> descriptor, Greeting greeting = Greeting::Descriptor) {
    server_ = std::thread([this, descriptor = std::move(descriptor), greeting] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (greeting == Greeting::HangUp) {
        ::close(fd);
        return;
      }
      ::send(fd, descriptor.data(), descriptor.size(), MSG_NOSIGNAL);
      conn_ = fd;
    });
  }

  // The unit's end of the connection, once Serve's thread has finished (-1 when none).
  int Connection() {
    if (server_.joinable()) server_.join();
    return conn_;
  }

  // Ends the connection as a unit being unplugged does.
  void HangUp() {
    if (Connection() >= 0) ::close(conn_);
    conn_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  const std::string path_;
  const int listen_;
  int conn_ = -1;
  std::thread server_;
};

// One message from the unit's end, waiting at most timeoutMs; nullopt on time-out or end.
inline std::optional<std::vector<std::uint8_t>> ReceiveMessage(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  std::vector<std::uint8_t> buf(4096);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace hbcal_test
