#include "platform/hid/device_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>

#include "tests/hid/test_support.h"

namespace {

using std::chrono::milliseconds;

// Notifications arrive on the watcher's thread; the test waits for them with a bound.
class Notifications {
 public:
  void Notify() {
    const std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // True once a notification newer than the last one waited for has come.
  bool WaitForNext(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool got = cv_.wait_for(lock, timeout, [&] { return count_ > seen_; });
    seen_ = count_;
    return got;
  }
  // Forgets what came so far, once the watcher has had time to report it.
  void Settle() {
    std::this_thread::sleep_for(milliseconds(100));
    const std::lock_guard lock(mutex_);
    seen_ = count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  int seen_ = 0;
};

constexpr milliseconds kBound{2000};

enum class DirAtStart { Exists, Missing, Recreated };

const char* Name(DirAtStart d) {
  switch (d) {
    case DirAtStart::Exists:
      return "Exists";
    case DirAtStart::Missing:
      return "CreatedAfterStart";
    case DirAtStart::Recreated:
      return "RemovedAndCreatedAgain";
  }
  return "";
}
void PrintTo(DirAtStart d, std::ostream* os) { *os << Name(d); }

class DeviceWatcherTest : public ::testing::TestWithParam<DirAtStart> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_.Path() + "/units";
    if (GetParam() != DirAtStart::Missing) {
      ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    }
    watcher_ = platform::StartDeviceWatcher(dir_, false, [this] { notes_.Notify(); });
    ASSERT_NE(watcher_, nullptr);
    if (GetParam() == DirAtStart::Recreated) {
      ASSERT_EQ(::rmdir(dir_.c_str()), 0);
      ASSERT_TRUE(notes_.WaitForNext(kBound)) << "the directory going is a change too";
    }
    if (GetParam() != DirAtStart::Exists) {
      std::this_thread::sleep_for(milliseconds(50));
      ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
      // Units may have bound their sockets before the watch was back, so the directory
      // appearing is reported too; from then on the watch is in place.
      ASSERT_TRUE(notes_.WaitForNext(kBound)) << "the directory appearing";
    }
  }
  void TearDown() override {
    watcher_.reset();  // joins the thread before the notifications go
    if (socket_ >= 0) ::close(socket_);
  }

  hbcal_test::TempDir tmp_;
  std::string dir_;
  Notifications notes_;
  std::unique_ptr<platform::DeviceWatcher> watcher_;
  int socket_ = -1;
};

TEST_P(DeviceWatcherTest, AUnitComingAndGoingIsReported) {
  const std::string path = dir_ + "/1209-b695-a.sock";
  socket_ = hbcal_test::BindSocketFile(path);
  ASSERT_GE(socket_, 0);
  EXPECT_TRUE(notes_.WaitForNext(kBound)) << "socket created";
  notes_.Settle();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(notes_.WaitForNext(kBound)) << "socket removed";
}

TEST_P(DeviceWatcherTest, OtherFilesAreNotReported) {
  notes_.Settle();
  const int fd = ::open((dir_ + "/notes.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(notes_.WaitForNext(milliseconds(300)));
}

INSTANTIATE_TEST_SUITE_P(UnitsDir, DeviceWatcherTest,
                         ::testing::Values(DirAtStart::Exists, DirAtStart::Missing, DirAtStart::Recreated),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
