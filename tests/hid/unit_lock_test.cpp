// One tool per unit: the lock taken when a unit is opened, and who holds it as /proc/locks tells.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/hid/hid_device.h"
#include "platform/hid/unit_lock.h"
#include "platform/hid/utf8.h"
#include "tests/hid/sample_descriptors.h"
#include "tests/hid/test_support.h"

namespace {

using platform::hid_internal::FromUtf8;

struct HolderRow {
  const char* name;
  std::string locks;
  std::optional<pid_t> holder;  // of the file 08:02, inode 131090
};

class FlockHolderTest : public ::testing::TestWithParam<HolderRow> {};

TEST_P(FlockHolderTest, FindsTheWriteFlockOfTheFile) {
  EXPECT_EQ(platform::FindFlockHolder(GetParam().locks, ::makedev(8, 2), 131090), GetParam().holder);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FlockHolderTest,
    ::testing::Values(HolderRow{"Held", "1: FLOCK  ADVISORY  WRITE 4242 08:02:131090 0 EOF\n", 4242},
                      HolderRow{"AmongOthers",
                                "1: POSIX  ADVISORY  WRITE 17 08:02:131090 0 EOF\n"
                                "2: FLOCK  ADVISORY  WRITE 99 08:02:131091 0 EOF\n"
                                "3: FLOCK  ADVISORY  WRITE 4243 08:02:131090 0 EOF\n",
                                4243},
                      HolderRow{"HexDeviceNumbers", "1: FLOCK  ADVISORY  WRITE 7 00:1a:131090 0 EOF\n", std::nullopt},
                      HolderRow{"OnlyAWaiter", "1: -> FLOCK  ADVISORY  WRITE 55 08:02:131090 0 EOF\n", std::nullopt},
                      HolderRow{"SharedLock", "1: FLOCK  ADVISORY  READ 55 08:02:131090 0 EOF\n", std::nullopt},
                      HolderRow{"Garbled", "1: FLOCK ADVISORY WRITE x 08:02:131090\n1: FLOCK\n\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlockHolder, ParsesHexMinorNumbers) {
  EXPECT_EQ(platform::FindFlockHolder("1: FLOCK  ADVISORY  WRITE 7 00:1a:5 0 EOF\n", ::makedev(0, 0x1a), 5), 7);
}

std::string Me() {
  return "in use by " + std::string(program_invocation_short_name) + " (pid " + std::to_string(::getpid()) + ")";
}

// A character device standing in for a hidraw node (the null device's numbers, an inode of its
// own): with its lock held elsewhere, opening it is refused as in use, naming the holder; free, the
// open goes on to the node's own checks.
TEST(UnitLock, AHidrawNodeLockedElsewhereIsInUse) {
  hbcal_test::TempDir tmp;
  const std::string node = tmp.Path() + "/hidraw7";
  if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a stand-in device node here: " << std::strerror(errno);
  const int other = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  const auto held = platform::OpenHidDevice(FromUtf8(node));
  EXPECT_EQ(held.device, nullptr);
  EXPECT_EQ(held.errorNumber, EWOULDBLOCK);
  EXPECT_EQ(held.error, FromUtf8(node + ": " + Me()));
  EXPECT_EQ(platform::InUseText(platform::UnitLockHolder(node)), Me());

  ::close(other);
  EXPECT_FALSE(platform::UnitLockHolder(node).has_value());
  const auto free = platform::OpenHidDevice(FromUtf8(node));
  EXPECT_EQ(free.device, nullptr);
  EXPECT_EQ(free.error, FromUtf8(node + ": not a hidraw device node"));
}

// A unit socket's lock is a file beside it, held for as long as its device lives.
TEST(UnitLock, AUnitSocketIsLockedWhileItsDeviceLives) {
  hbcal_test::TempDir tmp;
  const std::string path = tmp.Path() + "/1209-b695-a.sock";
  hbcal_test::FakeUnit unit(path);
  ASSERT_TRUE(unit.Listening());
  unit.Serve(hbcal_test::kVendorDescriptor);
  auto opened = platform::OpenHidDevice(FromUtf8(path));
  ASSERT_NE(opened.device, nullptr) << platform::hid_internal::ToUtf8(opened.error);
  EXPECT_EQ(platform::UnitLockFile(path), path + ".lock");
  EXPECT_EQ(platform::InUseText(platform::UnitLockHolder(path)), Me());

  const auto again = platform::OpenHidDevice(FromUtf8(path));
  EXPECT_EQ(again.device, nullptr);
  EXPECT_EQ(again.error, FromUtf8(path + ": " + Me()));

  opened.device.reset();
  EXPECT_FALSE(platform::UnitLockHolder(path).has_value());
}

}  // namespace
