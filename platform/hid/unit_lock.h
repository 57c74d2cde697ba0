#pragma once
// One tool per unit: an exclusive advisory lock (flock) held for as long as a unit is open. A
// hidraw node is locked on its own descriptor; a virtual unit's socket cannot be opened as a file,
// so its lock is a file beside it (the socket's path + ".lock"). The holder of a lock is found
// from the kernel's table of locks (/proc/locks), so that --check can name it without opening
// anything.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The file whose lock stands for the unit at path.
std::string UnitLockFile(const std::string& unitPath);

// Takes the lock on fd without waiting: 0, or errno (EWOULDBLOCK when another holds it).
int LockUnitDescriptor(int fd);

// Opens (creating it, mode 0600) the lock file of the unit socket at socketPath and takes its
// lock. The descriptor that holds it, or -1 with *error set (EWOULDBLOCK: held by another).
int LockUnitSocket(const std::string& socketPath, int* error);

// The pid holding a flock on the file with device dev and inode ino, in the text of /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF", device numbers in hex); nullopt when none.
std::optional<pid_t> FindFlockHolder(std::string_view procLocks, dev_t dev, ino_t ino);

struct UnitHolder {
  pid_t pid;
  std::string program;  // its command name, "hbcal"; empty when it cannot be read
};
// Who holds the lock of the unit at unitPath, from /proc/locks; nullopt when nobody does (or the
// table cannot be read).
std::optional<UnitHolder> UnitLockHolder(const std::string& unitPath);

// "in use by hbcal (pid 1234)", "in use by another program" when the holder is unknown.
std::string InUseText(const std::optional<UnitHolder>& holder);

}  // namespace platform
