// hidraw nodes cannot be made here without privileges; what can be checked is that paths which
// are no usable HID node are refused with a reason that names them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/hid/hid_device.h"
#include "platform/hid/utf8.h"
#include "tests/hid/test_support.h"

namespace {

TEST(HidrawOpen, PathsThatAreNoHidNodeAreRefused) {
  hbcal_test::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string file = tmp.Path() + "/hidraw0";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::vector<std::string> paths = {
      tmp.Path() + "/hidraw-missing",  // unplugged meanwhile
      file,                            // not a device node
      "/dev/null",                     // a character device without a report descriptor
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::wstring wide = platform::hid_internal::FromUtf8(path);
    const auto opened = platform::OpenHidDevice(wide);
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_NE(opened.error.find(wide), std::wstring::npos);
  }
}

}  // namespace
