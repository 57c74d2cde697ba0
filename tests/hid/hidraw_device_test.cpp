// hidraw nodes cannot be made here; what can be checked is that paths which are no usable HID
// node are refused with a reason that names them, and the transfers on a stand-in for the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/hid_device.h"
#include "platform/hid/hid_device_internal.h"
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

// The transfers on a hidraw node, with one end of a socketpair standing in for the node: like the
// node, it delivers one report per read and takes one per write, and poll() tells data, room and
// a vanished device.
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::Event;
using platform::HidDevice;
using platform::IoStatus;
using std::chrono::milliseconds;

class HidrawTransferTest : public ::testing::Test {
 public:
  void SetUp() override {
    // write() to a node whose other end has gone would otherwise end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    Plug();
  }
  void TearDown() override {
    if (unit_ >= 0) ::close(unit_);
  }
  // A fresh node, its device and a stop event not set.
  void Plug() {
    stop_ = std::make_unique<Event>();
    if (unit_ >= 0) ::close(unit_);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);  // as the node is opened
    unit_ = fds[1];
    device_ = Make(fds[0], true);
  }
  static std::unique_ptr<HidDevice> Make(int fd, bool reportIds) {
    platform::ReportLengths lengths;
    lengths.input = 12;
    lengths.output = 12;
    lengths.reportIds = reportIds;
    return platform::hid_internal::MakePolledDevice(fd, lengths, platform::hid_internal::NodeKind::Hidraw);
  }
  void NodeSends(const Bytes& report) {
    ASSERT_EQ(::send(unit_, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  }
  void Unplug() {
    ::close(unit_);
    unit_ = -1;
  }

  int unit_ = -1;
  std::unique_ptr<HidDevice> device_;
  std::unique_ptr<Event> stop_;
};

TEST_F(HidrawTransferTest, ReportsReachTheTransportWithTheirIdByteInFront) {
  struct Case {
    std::string name;
    bool reportIds;
    Bytes sent;      // as the node delivers it
    Bytes expected;  // the first bytes of the buffer; the rest keeps its filler
  };
  const std::vector<Case> cases = {
      {"with report ids the node's bytes are the report", true, {1, 0x10, 0x20}, {1, 0x10, 0x20, 0xEE}},
      {"without them a 0 id goes in front", false, {0x10, 0x20}, {0, 0x10, 0x20, 0xEE}},
      {"a report longer than the buffer is cut", true, Bytes(20, 7), Bytes(12, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    auto device = Make(fds[0], c.reportIds);
    ASSERT_EQ(::send(fds[1], c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    Bytes buf(16, 0xEE);
    EXPECT_EQ(device->Read(buf.data(), 12, *stop_), IoStatus::Completed);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.expected.size())), c.expected);
    EXPECT_EQ(buf[12], 0xEE) << "nothing past the length";
    ::close(fds[1]);
  }
}

TEST_F(HidrawTransferTest, StopCloseAndUnplugEachEndAPendingRead) {
  struct Case {
    std::string name;
    std::function<void(HidrawTransferTest&)> act;
    IoStatus expected;
  };
  const std::vector<Case> cases = {
      {"stop", [](HidrawTransferTest& t) { t.stop_->Set(); }, IoStatus::Stopped},
      {"close", [](HidrawTransferTest& t) { t.device_->Close(); }, IoStatus::DeviceGone},
      {"unplugged", [](HidrawTransferTest& t) { t.Unplug(); }, IoStatus::DeviceGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug();
    Bytes buf(12);
    auto read = std::async(std::launch::async, [&] { return device_->Read(buf.data(), buf.size(), *stop_); });
    EXPECT_EQ(read.wait_for(milliseconds(30)), std::future_status::timeout) << "nothing to read yet";
    c.act(*this);
    ASSERT_EQ(read.wait_for(milliseconds(2000)), std::future_status::ready);
    EXPECT_EQ(read.get(), c.expected);
  }
}

TEST_F(HidrawTransferTest, EachWriteIsOneReportAndAGoneNodeTakesNoMore) {
  Bytes report(12, 0);
  report[0] = 1, report[1] = 0x04, report[11] = 0x77;
  ASSERT_EQ(device_->Write(report.data(), report.size(), *stop_), IoStatus::Completed);
  EXPECT_EQ(hbcal_test::ReceiveMessage(unit_, 1000), report);
  Unplug();
  EXPECT_EQ(device_->Write(report.data(), report.size(), *stop_), IoStatus::DeviceGone);
  EXPECT_EQ(device_->Read(report.data(), report.size(), *stop_), IoStatus::DeviceGone);
}

TEST_F(HidrawTransferTest, StopEndsAWriteThatWaitsForANodeThatReadsNothing) {
  const Bytes report(12, 1);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop_->Set();
  });
  IoStatus status = IoStatus::Completed;
  const auto start = std::chrono::steady_clock::now();
  while (status == IoStatus::Completed && std::chrono::steady_clock::now() - start < milliseconds(3000))
    status = device_->Write(report.data(), report.size(), *stop_);
  stopper.join();
  EXPECT_EQ(status, IoStatus::Stopped);
}

}  // namespace
