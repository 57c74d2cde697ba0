// The virtual unit side of OpenHidDevice, against an in-test unit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>

#include "platform/hid/hid_device.h"
#include "platform/hid/utf8.h"
#include "tests/hid/sample_descriptors.h"
#include "tests/hid/test_support.h"

namespace {

using hbcal_test::Bytes;
using hbcal_test::FakeUnit;
using platform::Event;
using platform::HidDevice;
using platform::IoStatus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::wstring Wide(const std::string& s) { return platform::hid_internal::FromUtf8(s); }

// A connected unit with the vendor descriptor: 64-byte input and output reports.
class SocketDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    unit_ = std::make_unique<FakeUnit>(tmp_.Path() + "/1209-b695-test.sock");
    ASSERT_TRUE(unit_->Listening());
    unit_->Serve(hbcal_test::kVendorDescriptor);
    auto opened = platform::OpenHidDevice(Wide(unit_->path()));
    ASSERT_NE(opened.device, nullptr) << platform::hid_internal::ToUtf8(opened.error);
    device_ = std::move(opened.device);
    conn_ = unit_->Connection();
    ASSERT_GE(conn_, 0);
  }

  void UnitSends(const Bytes& report) {
    ASSERT_EQ(::send(conn_, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  }

  hbcal_test::TempDir tmp_;
  std::unique_ptr<FakeUnit> unit_;
  std::unique_ptr<HidDevice> device_;
  int conn_ = -1;
  Event stop_;
};

TEST_F(SocketDeviceTest, LengthsComeFromTheDescriptor) {
  EXPECT_EQ(device_->Caps().InputReportByteLength, 64);
  EXPECT_EQ(device_->Caps().OutputReportByteLength, 64);
}

// Whether the lengths suit the tool is the tool's own test: the platform opens any unit whose
// descriptor it can read, and tells the lengths as they are.
TEST(SocketDeviceOpen, ShortReportsAreToldAsTheyAre) {
  struct LengthCase {
    std::string name;
    Bytes descriptor;
    std::uint16_t input;
    std::uint16_t output;
  };
  const std::vector<LengthCase> cases = {
      {"output reports below 12 bytes", hbcal_test::kShortOutputDescriptor, 64, 8},
      {"no output reports at all", hbcal_test::kMouseDescriptor, 4, 0},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    hbcal_test::TempDir tmp;
    FakeUnit unit(tmp.Path() + "/1209-b695-test.sock");
    ASSERT_TRUE(unit.Listening());
    unit.Serve(c.descriptor);
    const auto opened = platform::OpenHidDevice(Wide(unit.path()));
    ASSERT_NE(opened.device, nullptr) << platform::hid_internal::ToUtf8(opened.error);
    EXPECT_EQ(opened.device->Caps().InputReportByteLength, c.input);
    EXPECT_EQ(opened.device->Caps().OutputReportByteLength, c.output);
  }
}

struct ReadCase {
  std::string name;
  std::size_t sent;    // bytes in the unit's message
  std::size_t len;     // bytes asked for
  std::size_t copied;  // bytes that must arrive; the rest of the buffer keeps its filler
};

TEST_F(SocketDeviceTest, EachMessageIsOneReportCutToTheLength) {
  const std::vector<ReadCase> cases = {
      {"whole report", 64, 64, 64},
      {"short report leaves the rest of the buffer alone", 10, 64, 10},
      {"long report is cut", 100, 64, 64},
      {"the report after a cut one starts at its own byte 0", 12, 64, 12},
      {"smaller buffer than the report", 64, 5, 5},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes report(c.sent);
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i + 1);
    UnitSends(report);
    Bytes buf(128, 0xEE);
    ASSERT_EQ(device_->Read(buf.data(), c.len, stop_), IoStatus::Completed);
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], i < c.copied ? report[i] : 0xEE) << "byte " << i;
  }
}

TEST_F(SocketDeviceTest, ReportsQueuedBeforeTheUnitLeftArriveThenTheDeviceIsGone) {
  UnitSends({1, 0x42});
  unit_->HangUp();
  Bytes buf(64);
  ASSERT_EQ(device_->Read(buf.data(), buf.size(), stop_), IoStatus::Completed);
  EXPECT_EQ(buf[1], 0x42);
  EXPECT_EQ(device_->Read(buf.data(), buf.size(), stop_), IoStatus::DeviceGone);
  const Bytes out(64, 1);
  EXPECT_EQ(device_->Write(out.data(), out.size(), stop_), IoStatus::DeviceGone);
}

// The device a unit's path opens (held under its lock) takes a batch and pauses as the socket does:
// one read takes every waiting report, and a pause lets reports wait instead of ending at them.
TEST_F(SocketDeviceTest, TheOpenedUnitTakesEveryWaitingReportInOneReadAndPausesPastData) {
  constexpr int kWaiting = 5;
  for (int i = 0; i < kWaiting; ++i) UnitSends({1, static_cast<std::uint8_t>(i)});
  std::array<Bytes, 8> bufs;
  std::array<std::uint8_t*, 8> ptrs{};
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    bufs[i].assign(64, 0xEE);
    ptrs[i] = bufs[i].data();
  }
  std::array<std::size_t, 8> received{};
  const platform::BatchRead read = device_->ReadBatch(ptrs, 64, stop_, received);
  ASSERT_EQ(read.status, IoStatus::Completed);
  ASSERT_EQ(read.taken, static_cast<std::size_t>(kWaiting));
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(bufs[static_cast<std::size_t>(i)][1], i) << "report " << i;

  UnitSends({1, 0x42});
  const auto start = std::chrono::steady_clock::now();
  device_->Pause(50, stop_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40)) << "the pause ended at data";
}

TEST_F(SocketDeviceTest, StopEndsAPendingReadPromptly) {
  Bytes buf(64);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop_.Set();
  });
  const auto start = Clock::now();
  EXPECT_EQ(device_->Read(buf.data(), buf.size(), stop_), IoStatus::Stopped);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  stopper.join();
}

TEST_F(SocketDeviceTest, StopAlreadySetWinsOverAWaitingReport) {
  UnitSends({1, 2, 3});
  stop_.Set();
  Bytes buf(64);
  EXPECT_EQ(device_->Read(buf.data(), buf.size(), stop_), IoStatus::Stopped);
  const Bytes out(64, 1);
  EXPECT_EQ(device_->Write(out.data(), out.size(), stop_), IoStatus::Stopped);
}

TEST_F(SocketDeviceTest, CloseFromAnotherThreadEndsAPendingRead) {
  Bytes buf(64);
  auto read = std::async(std::launch::async, [&] { return device_->Read(buf.data(), buf.size(), stop_); });
  std::this_thread::sleep_for(milliseconds(50));
  const auto start = Clock::now();
  device_->Close();
  ASSERT_EQ(read.wait_for(milliseconds(1000)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(read.get(), IoStatus::DeviceGone);
  // Every later transfer fails at once, and the unit is free for the next tool.
  const Bytes out(64, 1);
  EXPECT_EQ(device_->Write(out.data(), out.size(), stop_), IoStatus::DeviceGone);
  EXPECT_EQ(device_->Read(buf.data(), buf.size(), stop_), IoStatus::DeviceGone);
  char c;
  EXPECT_EQ(::recv(conn_, &c, 1, 0), 0);
}

TEST_F(SocketDeviceTest, EachWriteIsOneMessage) {
  Bytes first(64, 0), second(64, 0);
  first[0] = 1, first[1] = 0x0A, first[11] = 0x77;
  second[0] = 1, second[1] = 0x03;
  ASSERT_EQ(device_->Write(first.data(), first.size(), stop_), IoStatus::Completed);
  ASSERT_EQ(device_->Write(second.data(), second.size(), stop_), IoStatus::Completed);
  EXPECT_EQ(hbcal_test::ReceiveMessage(conn_, 1000), first);
  EXPECT_EQ(hbcal_test::ReceiveMessage(conn_, 1000), second);
}

TEST_F(SocketDeviceTest, StopEndsAWriteThatWaitsForRoom) {
  // The unit reads nothing, so writes succeed until its queue is full and then wait; only the
  // stop, set 100 ms in, can end that wait.
  const Bytes out(64, 1);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop_.Set();
  });
  IoStatus status = IoStatus::Completed;
  const auto start = Clock::now();
  while (status == IoStatus::Completed && Clock::now() - start < milliseconds(3000))
    status = device_->Write(out.data(), out.size(), stop_);
  stopper.join();
  EXPECT_EQ(status, IoStatus::Stopped);
}

// Units that cannot be used: OpenHidDevice gives no device and says why.
struct RefusedCase {
  std::string name;
  Bytes descriptor;
  FakeUnit::Greeting greeting;
};

TEST(SocketDeviceOpen, UnusableUnitsAreRefusedWithAReason) {
  const std::vector<RefusedCase> cases = {
      {"malformed descriptor", {0x75, 0x08, 0xB4}, FakeUnit::Greeting::Descriptor},
      {"hangs up before the descriptor", {}, FakeUnit::Greeting::HangUp},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    hbcal_test::TempDir tmp;
    FakeUnit unit(tmp.Path() + "/1209-b695-test.sock");
    ASSERT_TRUE(unit.Listening());
    unit.Serve(c.descriptor, c.greeting);
    const auto opened = platform::OpenHidDevice(Wide(unit.path()));
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_NE(opened.error.find(Wide(unit.path())), std::wstring::npos);
  }
}

// The open runs on the user-interface thread: a unit that never sends its descriptor must not
// hold the window for more than a moment.
TEST(SocketDeviceOpen, AUnitThatNeverSendsItsDescriptorIsGivenUpQuickly) {
  hbcal_test::TempDir tmp;
  FakeUnit unit(tmp.Path() + "/1209-b695-busy.sock");  // listens, never accepts
  ASSERT_TRUE(unit.Listening());
  platform::SetUnitDescriptorWait(milliseconds(100));  // the window's own bound
  const auto start = Clock::now();
  const auto opened = platform::OpenHidDevice(Wide(unit.path()));
  platform::SetUnitDescriptorWait(milliseconds(1000));
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_NE(opened.error.find(L"no report descriptor within 100 ms"), std::wstring::npos);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

TEST(SocketDeviceOpen, PathsThatAreNoUnit) {
  hbcal_test::TempDir tmp;
  const std::string file = tmp.Path() + "/1209-b695-file.sock";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const int bound = hbcal_test::BindSocketFile(tmp.Path() + "/1209-b695-stale.sock");  // not listening
  ASSERT_GE(bound, 0);
  for (const std::string& path : {tmp.Path() + "/1209-b695-missing.sock", file, tmp.Path() + "/1209-b695-stale.sock"}) {
    SCOPED_TRACE(path);
    const auto opened = platform::OpenHidDevice(Wide(path));
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_NE(opened.error.find(Wide(path)), std::wstring::npos);
  }
  ::close(bound);
}

}  // namespace
