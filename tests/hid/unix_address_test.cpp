/*
 * Checks the address built for a Unix socket path, first at the limits of its length and then by
 * connecting through it to a listening socket.
 */
#include "platform/hid/unix_address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/scratch_files.h"

namespace {

TEST(UnixAddress, FitsOnlyWithItsTerminatingNul) {
  // The size includes the terminating NUL, so the longest path is one shorter: where sun_path has
  // 108 bytes, 107 characters fit and 108 do not.
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);
  const std::string longest(room - 1, 'a');
  const std::optional<sockaddr_un> addr = platform::UnixSocketAddress(longest);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->sun_family, AF_UNIX);
  EXPECT_EQ(std::string(addr->sun_path), longest) << "terminated within sun_path";
  EXPECT_FALSE(platform::UnixSocketAddress(std::string(room, 'a')).has_value());
  EXPECT_FALSE(platform::UnixSocketAddress("").has_value());
}

TEST(UnixAddress, ConnectsToASocketBoundThere) {
  const TempDir dir;
  const std::string path = dir.Path() + "/unit.sock";
  const int listener = BindSocketFile(path, true);
  ASSERT_GE(listener, 0);
  const std::optional<sockaddr_un> addr = platform::UnixSocketAddress(path);
  ASSERT_TRUE(addr.has_value());
  // A Unix connect fails between different socket types, so this type has to match the one
  // BindSocketFile opens.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0) << std::strerror(errno);
  ::close(fd);
  ::close(listener);
}

}  // namespace
