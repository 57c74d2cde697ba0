/*
 * Runs the device directory against real socket files in a scratch folder, with hidraw switched
 * off so that devices on the machine can't change the results. Tests bind sockets by name,
 * enumerate, and turn the instances found back into device objects to check paths and ids. Trace
 * lines are collected as well, since a units directory that is refused shows up only there and as
 * an empty list.
 */
#include "platform/hid/device_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/hid/utf8.h"
#include "tests/hid/test_support.h"

namespace {

using platform::DeviceInstance;
using platform::hid_internal::FromUtf8;
using platform::hid_internal::ToUtf8;

// A private units directory in a scratch dir, listed without hidraw devices.
class DeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_.Path() + "/units";
    // Mode 0700 matters: with 0755 the directory is ignored and every enumeration comes back
    // empty.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    platform::DirectoryOptions options;
    options.useHidraw = false;
    options.unitsDir = dir_;
    directory_ =
        platform::CreateDeviceDirectory(options, [this](const std::wstring& line) { traces_.push_back(line); });
  }
  void TearDown() override {
    for (int fd : sockets_) ::close(fd);
  }

  // The descriptor stays open until TearDown, which also runs after a failed assertion. A failed
  // assertion here leaves only this helper, so the test itself goes on.
  void AddSocket(const std::string& name) {
    const int fd = hbcal_test::BindSocketFile(dir_ + "/" + name);
    ASSERT_GE(fd, 0) << name;
    sockets_.push_back(fd);
  }

  std::vector<DeviceInstance> Enumerate() {
    std::vector<DeviceInstance> seen;
    directory_->EnumDevices([&](const DeviceInstance& i) {
      seen.push_back(i);
      return platform::DIENUM_CONTINUE;
    });
    return seen;
  }

  // Paths the enumeration reports, read back through device objects.
  std::vector<std::string> EnumeratedPaths() {
    std::vector<std::string> paths;
    for (const DeviceInstance& i : Enumerate()) {
      auto device = directory_->CreateDevice(i);
      std::wstring path;
      if (device == nullptr || !device->GetPath(path)) {
        // A fatal assertion can't be used in a function that returns a value, so the failure is
        // recorded and the remaining paths are still gathered.
        ADD_FAILURE() << "no device for an instance just enumerated";
        continue;
      }
      paths.push_back(ToUtf8(path));
    }
    return paths;
  }

  hbcal_test::TempDir tmp_;
  std::string dir_;
  std::vector<int> sockets_;
  std::vector<std::wstring> traces_;
  // Declared last and so destroyed first: its trace callback writes to traces_, which has to
  // outlive it.
  std::unique_ptr<platform::DeviceDirectory> directory_;
};

TEST_F(DeviceDirectoryTest, UnitsInNameOrderAndNothingElse) {
  // Bound out of order, so the sorted result can't come from creation order. The upper-case id and
  // the name without ids must both be left out.
  for (const char* name :
       {"1209-b695-b.sock", "0001-0002-z.sock", "1209-b695-a.sock", "1209-B695-upper.sock", "notes.sock"})
    AddSocket(name);
  // A regular file and, below, a directory carry well-formed unit names, so only their file type
  // can rule them out.
  const int file = ::open((dir_ + "/1209-b695-file.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ASSERT_EQ(::mkdir((dir_ + "/1209-b695-dir.sock").c_str(), 0700), 0);

  const std::vector<std::string> expected = {dir_ + "/0001-0002-z.sock", dir_ + "/1209-b695-a.sock",
                                             dir_ + "/1209-b695-b.sock"};
  EXPECT_EQ(EnumeratedPaths(), expected);
  EXPECT_TRUE(traces_.empty());
}

TEST_F(DeviceDirectoryTest, IdsComeFromTheSocketName) {
  struct Case {
    std::string name;
    std::uint32_t word;  // vendor low, product high
  };
  // Listed in name order, because instances[i] is compared with cases[i]. For 1209-b695 the first
  // field fills the low half and the second the high half: 0xB695 << 16 | 0x1209 = 0xB6951209.
  const std::vector<Case> cases = {
      {"0001-0002-a.sock", 0x00020001u}, {"1209-b695-b.sock", 0xB6951209u}, {"ffff-0000-c.sock", 0x0000FFFFu}};
  for (const Case& c : cases) AddSocket(c.name);
  const auto instances = Enumerate();
  ASSERT_EQ(instances.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto device = directory_->CreateDevice(instances[i]);
    ASSERT_NE(device, nullptr);
    std::uint32_t word = 0;
    ASSERT_TRUE(device->GetVidPid(word));
    EXPECT_EQ(word, cases[i].word);
  }
}

TEST_F(DeviceDirectoryTest, StopEndsTheEnumeration) {
  // Two units are needed: with one, a callback result that was ignored would still give a count of
  // 1.
  AddSocket("1209-b695-a.sock");
  AddSocket("1209-b695-b.sock");
  std::vector<std::wstring> seen;
  directory_->EnumDevices([&](const DeviceInstance& i) {
    seen.push_back(i.key);
    return platform::DIENUM_STOP;
  });
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DeviceDirectoryTest, NoDeviceOnceTheSocketIsGone) {
  AddSocket("1209-b695-a.sock");
  const auto instances = Enumerate();
  ASSERT_EQ(instances.size(), 1u);
  // Shows that the instance works while the socket file exists, so the null after the unlink comes
  // from the file's going. The descriptor is still open then; only the name has been removed.
  ASSERT_NE(directory_->CreateDevice(instances[0]), nullptr);
  ASSERT_EQ(::unlink((dir_ + "/1209-b695-a.sock").c_str()), 0);
  EXPECT_EQ(directory_->CreateDevice(instances[0]), nullptr);
  EXPECT_EQ(directory_->CreateDevice(DeviceInstance{L"unit:12:34:/nowhere"}), nullptr);
  EXPECT_EQ(directory_->CreateDevice(DeviceInstance{L""}), nullptr);
}

TEST_F(DeviceDirectoryTest, ADirectoryOpenToOthersIsIgnoredAndTracedOnce) {
  AddSocket("1209-b695-a.sock");
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(Enumerate().empty());
  // The second pass meets the same fault and must add no trace line.
  EXPECT_TRUE(Enumerate().empty());
  ASSERT_EQ(traces_.size(), 1u);
  EXPECT_NE(traces_[0].find(FromUtf8(dir_)), std::wstring::npos);

  // Put right, the units are back; the same fault again is traced again.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(Enumerate().size(), 1u);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(Enumerate().empty());
  EXPECT_EQ(traces_.size(), 2u);
}

// The parents run and hbcal are missing too, so the whole chain has to be made. The mode is
// checked on the last directory only.
TEST(DeviceDirectory, AMissingUnitsDirectoryIsCreatedPrivate) {
  hbcal_test::TempDir tmp;
  platform::DirectoryOptions options;
  options.useHidraw = false;
  options.unitsDir = tmp.Path() + "/run/hbcal/units";
  std::vector<std::wstring> traces;
  auto directory = platform::CreateDeviceDirectory(options, [&](const std::wstring& l) { traces.push_back(l); });
  directory->EnumDevices([](const DeviceInstance&) { return platform::DIENUM_CONTINUE; });
  struct stat st {};
  ASSERT_EQ(::stat(options.unitsDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(traces.empty());
}

}  // namespace
