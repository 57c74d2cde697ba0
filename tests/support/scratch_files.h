#pragma once
// Scratch directories and socket files for tests that put units in a directory of their own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/hid/unix_address.h"

// A fresh directory (mode 0700) under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hbcal-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline sockaddr_un UnixAddress(const std::string& path) {
  return platform::UnixSocketAddress(path).value();  // a test's own paths always fit
}

// A socket file at path, as a unit leaves it: bound, and listening when listen is true.
// Returns the socket, or -1.
inline int BindSocketFile(const std::string& path, bool listen = false) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un addr = UnixAddress(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file nobody listens on, as a unit that died leaves behind. False when it cannot be made.
inline bool MakeStaleSocket(const std::string& path) {
  const int fd = BindSocketFile(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
