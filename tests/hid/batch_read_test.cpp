// Taking every waiting report in one read, and the pause between reads, on both kinds of node: a
// unit's socket (recvmmsg) and a hidraw node (a non-blocking read loop), each with one end of a
// socketpair standing in for the other side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <array>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid/hid_device.h"
#include "platform/hid/hid_device_internal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::BatchRead;
using platform::Event;
using platform::HidDevice;
using platform::IoStatus;
using platform::hid_internal::NodeKind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kLength = 12;

class BatchReadTest : public ::testing::TestWithParam<NodeKind> {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    Plug();
  }
  void TearDown() override { HangUp(); }
  // A fresh device, its other side and a stop event not set.
  void Plug() {
    HangUp();
    stop_ = std::make_unique<Event>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    platform::ReportLengths lengths;
    lengths.input = kLength;
    lengths.output = kLength;
    lengths.reportIds = true;
    device_ = platform::hid_internal::MakePolledDevice(fds[0], lengths, GetParam());
    other_ = fds[1];
    for (auto& b : buffers_) b.assign(kLength + 4, 0xEE);
  }

  // Report number i: id 1, then i in every byte; n bytes long.
  void Sends(int from, int count, std::size_t n = kLength) {
    for (int i = from; i < from + count; ++i) {
      Bytes report(n, static_cast<std::uint8_t>(i));
      report[0] = 1;
      ASSERT_EQ(::send(other_, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
  }
  void HangUp() {
    if (other_ >= 0) ::close(other_);
    other_ = -1;
  }
  BatchRead Read(std::size_t buffers) {
    std::vector<std::uint8_t*> bufs;
    for (std::size_t i = 0; i < buffers; ++i) bufs.push_back(buffers_[i].data());
    received_.assign(buffers, 0);
    return device_->ReadBatch(bufs, kLength, *stop_, received_);
  }

  std::unique_ptr<HidDevice> device_;
  int other_ = -1;
  std::unique_ptr<Event> stop_;
  std::array<Bytes, 8> buffers_;
  std::vector<std::size_t> received_;
};

TEST_P(BatchReadTest, OneReadTakesEveryWaitingReportInOrderUpToTheBuffers) {
  Sends(0, 5);
  Sends(5, 1, 4);  // a short one keeps its length
  BatchRead read = Read(8);
  ASSERT_EQ(read.status, IoStatus::Completed);
  ASSERT_EQ(read.taken, 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(buffers_[i][0], 1) << i;
    EXPECT_EQ(buffers_[i][1], i) << i;
    EXPECT_EQ(received_[i], i < 5 ? kLength : 4u) << i;
    EXPECT_EQ(buffers_[i][kLength], 0xEE) << "nothing past the length";
  }
  // More waiting than buffers: the rest comes with the next reads, in order.
  Sends(6, 10);
  for (const auto& [buffers, first] : std::vector<std::pair<std::size_t, int>>{{4, 6}, {4, 10}, {4, 14}}) {
    read = Read(buffers);
    ASSERT_EQ(read.status, IoStatus::Completed);
    ASSERT_EQ(read.taken, first == 14 ? 2u : 4u);
    for (std::size_t i = 0; i < read.taken; ++i) EXPECT_EQ(buffers_[i][1], first + static_cast<int>(i));
  }
}

TEST_P(BatchReadTest, ReportsSentBeforeTheOtherSideLeftComeFirstThenTheDeviceIsGone) {
  Sends(0, 3);
  HangUp();
  const BatchRead read = Read(8);
  EXPECT_EQ(read.taken, 3u);
  EXPECT_EQ(read.status, IoStatus::DeviceGone);
  EXPECT_EQ(buffers_[2][1], 2);
  EXPECT_EQ(Read(8).status, IoStatus::DeviceGone);
}

TEST_P(BatchReadTest, StopWinsOverWaitingReports) {
  Sends(0, 3);
  stop_->Set();
  const BatchRead read = Read(8);
  EXPECT_EQ(read.taken, 0u);
  EXPECT_EQ(read.status, IoStatus::Stopped);
}

TEST_P(BatchReadTest, APauseEndsAtStopCloseOrASocketsHangUpAndNotAtData) {
  struct Case {
    std::string name;
    std::function<void(BatchReadTest&)> act;
    bool ends;  // the pause ends early
  };
  const bool socket = GetParam() == NodeKind::Socket;
  const std::vector<Case> cases = {
      {"stop", [](BatchReadTest& t) { t.stop_->Set(); }, true},
      {"close", [](BatchReadTest& t) { t.device_->Close(); }, true},
      // hidraw wakes every waiter at every report, so its going shows at the next read instead.
      {"the other side leaves", [](BatchReadTest& t) { t.HangUp(); }, socket},
      {"reports arrive", [](BatchReadTest& t) { t.Sends(0, 20); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug();
    const int pauseMs = c.ends ? 10000 : 300;
    const auto start = Clock::now();
    auto pause = std::async(std::launch::async, [&] { device_->Pause(pauseMs, *stop_); });
    EXPECT_EQ(pause.wait_for(milliseconds(30)), std::future_status::timeout);
    c.act(*this);
    ASSERT_EQ(pause.wait_for(milliseconds(c.ends ? 2000 : 5000)), std::future_status::ready);
    if (!c.ends) {
      EXPECT_GE(Clock::now() - start, milliseconds(pauseMs)) << "the whole pause";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, BatchReadTest, ::testing::Values(NodeKind::Socket, NodeKind::Hidraw),
                         [](const auto& info) { return info.param == NodeKind::Socket ? "Socket" : "Hidraw"; });

}  // namespace
