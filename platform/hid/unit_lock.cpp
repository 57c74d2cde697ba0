/*
 * Takes a non-blocking flock that stands for a unit and, for a unit already in use, finds who
 * holds it. Locking and lookup both derive the file from the unit's path through UnitLockFile, so
 * the device and inode that stat reports belong to the file that was locked. The lookup matches
 * them against /proc/locks, then reads the command name of the pid it found; this is a snapshot,
 * and the holder may exit in between.
 */
#include "platform/hid/unit_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform {

namespace {

constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kLockSuffix = ".lock";

template <typename T>
bool ParseNumber(std::string_view text, T& value, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it cannot use, so without the comparison "131090x"
  // would pass as 131090.
  return ec == std::errc() && end == text.data() + text.size();
}

// "08:02:131090": major and minor in hex, the inode in decimal.
bool SameFile(std::string_view field, dev_t dev, ino_t ino) {
  const auto first = field.find(':');
  // A missing first colon makes second npos too, so the one test below covers both.
  const auto second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  return ParseNumber(field.substr(0, first), major, 16) &&
         ParseNumber(field.substr(first + 1, second - first - 1), minor, 16) &&
         ParseNumber(field.substr(second + 1), inode, 10) && ::makedev(major, minor) == dev && inode == ino;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string UnitLockFile(const std::string& unitPath) {
  // "a.sock" gives "a.sock.lock"; a path without the suffix is locked as itself.
  return unitPath.ends_with(kSocketSuffix) ? unitPath + std::string(kLockSuffix) : unitPath;
}

int LockUnitDescriptor(int fd) {
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return r == 0 ? 0 : errno;
}

int LockUnitSocket(const std::string& socketPath, int* error) {
  // O_CLOEXEC matters for the lock: a copy of the descriptor inherited across exec would keep it
  // held after this process closes its own.
  const int fd = ::open(UnitLockFile(socketPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (const int err = LockUnitDescriptor(fd); err != 0) {
    ::close(fd);
    *error = err;
    return -1;
  }
  *error = 0;
  // The caller owns the descriptor, and closing it gives the lock up.
  return fd;
}

std::optional<pid_t> FindFlockHolder(std::string_view procLocks, dev_t dev, ino_t ino) {
  std::istringstream lines{std::string(procLocks)};
  for (std::string line; std::getline(lines, line);) {
    // "N: FLOCK ADVISORY WRITE pid maj:min:inode start end"; a waiter's line has "->" after "N:".
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file)) continue;
    // On a waiter's line the arrow lands in kind, so it is skipped here; WRITE is how the kernel
    // lists an exclusive flock.
    if (kind != "FLOCK" || access != "WRITE") continue;
    pid_t holder = 0;
    if (ParseNumber(std::string_view(pid), holder, 10) && SameFile(file, dev, ino)) return holder;
  }
  return std::nullopt;
}

std::optional<UnitHolder> UnitLockHolder(const std::string& unitPath) {
  struct stat st {};
  if (::stat(UnitLockFile(unitPath).c_str(), &st) != 0) return std::nullopt;
  const auto pid = FindFlockHolder(ReadAll("/proc/locks"), st.st_dev, st.st_ino);
  if (!pid) return std::nullopt;
  std::string program = ReadAll("/proc/" + std::to_string(*pid) + "/comm");
  while (!program.empty() && program.back() == '\n') program.pop_back();
  return UnitHolder{*pid, program};
}

std::string InUseText(const std::optional<UnitHolder>& holder) {
  if (!holder) return "in use by another program";
  return "in use by " + (holder->program.empty() ? std::string("another program") : holder->program) + " (pid " +
         std::to_string(holder->pid) + ")";
}

}  // namespace platform
