/*
 * Moves the non-volatile window between memory and a file with plain POSIX calls. Loading reads
 * into a local buffer and hands it to the caller once the length has proved right; a path that
 * does not exist goes through the save, so both ways of making the file are the same. Failures
 * come back as text built from errno.
 */
#include "vunit/memory_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vunit {

namespace {

std::string Failure(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// Writes all of data, retrying on short writes and interruptions.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string LoadMemoryFile(const std::string& path, NonVolatileMemory& nv) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is made anew; one that exists but cannot be opened is reported and left
    // alone.
    if (errno != ENOENT) return Failure(path, "open");
    const NonVolatileMemory erased = ErasedNonVolatile();
    std::string error = SaveMemoryFile(path, erased);
    if (error.empty()) nv = erased;
    return error;
  }
  NonVolatileMemory data{};
  std::size_t got = 0;
  std::uint8_t extra = 0;
  bool tooLong = false;
  for (;;) {
    ssize_t n;
    // Once the buffer is full, one more byte is asked for: 256 bytes and then the end of the file
    // pass, a 257th byte sets tooLong.
    if (got < data.size()) n = ::read(fd, data.data() + got, data.size() - got);
    else n = ::read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = Failure(path, "read");
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    if (got == data.size()) {
      tooLong = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != data.size() || tooLong)
    return path + ": not a memory file (it must hold exactly " + std::to_string(data.size()) + " bytes)";
  nv = data;
  return {};
}

std::string SaveMemoryFile(const std::string& path, const NonVolatileMemory& nv) {
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failure(temp, "open");
  if (!WriteAll(fd, nv.data(), nv.size())) {
    // The text is made before close and unlink, which may change errno.
    std::string error = Failure(temp, "write");
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  }
  // close can still report a write error, so it is checked before the rename puts the new file in
  // place.
  if (::close(fd) != 0) {
    std::string error = Failure(temp, "close");
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = Failure(path, "rename");
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

}  // namespace vunit
