// The hidraw transfer path on a real hidraw node: the kernel's uhid driver makes a HID device with
// the unit's report descriptor, its hidraw node is found by the lister, opened and locked, and one
// report goes each way. Needs /dev/uhid (the uhid module) and the right to open it; skipped where
// it is absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/device_directory.h"
#include "platform/hid/hid_device.h"
#include "platform/hid/utf8.h"
#include "vunit/report_descriptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Ids of no real device, so that the node found is the one made here.
constexpr std::uint16_t kTestVendor = 0x1209, kTestProduct = 0x0fa1;
constexpr int kDataBytes = 11;

bool Send(int fd, const uhid_event& ev) { return ::write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev); }

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(UhidTransfer, OneReportEachWayThroughARealHidrawNode) {
  const int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (uhid < 0) {
    GTEST_SKIP() << "/dev/uhid cannot be opened (" << std::strerror(errno)
                 << "): load the uhid module (sudo modprobe uhid) and run as a user who may open /dev/uhid";
  }
  const Bytes descriptor = vunit::BuildReportDescriptor(kDataBytes, kDataBytes);
  uhid_event create{};
  create.type = UHID_CREATE2;
  std::strcpy(reinterpret_cast<char*>(create.u.create2.name), "hbcal uhid test");
  create.u.create2.rd_size = static_cast<__u16>(descriptor.size());
  create.u.create2.bus = BUS_USB;
  create.u.create2.vendor = kTestVendor;
  create.u.create2.product = kTestProduct;
  std::copy(descriptor.begin(), descriptor.end(), create.u.create2.rd_data);
  ASSERT_TRUE(Send(uhid, create));

  std::string node;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : platform::ListHidrawNodes().nodes) {
      struct stat st {};
      if (n.ids == platform::UsbIds{kTestVendor, kTestProduct} && ::stat(n.devNode.c_str(), &st) == 0) node = n.devNode;
    }
    return !node.empty();
  })) << "no hidraw node for the uhid device";

  auto opened = platform::OpenHidDevice(platform::hid_internal::FromUtf8(node));
  ASSERT_NE(opened.device, nullptr) << platform::hid_internal::ToUtf8(opened.error);
  EXPECT_EQ(opened.device->Caps().InputReportByteLength, 1 + kDataBytes);
  EXPECT_EQ(opened.device->Caps().OutputReportByteLength, 1 + kDataBytes);
  platform::Event stop;

  // Out: the kernel hands the report to the device as UHID_OUTPUT.
  Bytes out(1 + kDataBytes);
  out[0] = 1;
  for (int i = 1; i <= kDataBytes; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_EQ(opened.device->Write(out.data(), out.size(), stop), platform::IoStatus::Completed);
  Bytes sent;
  ASSERT_TRUE(WaitFor([&] {
    uhid_event ev{};
    while (::read(uhid, &ev, sizeof ev) > 0) {
      if (ev.type == UHID_OUTPUT) sent.assign(ev.u.output.data, ev.u.output.data + ev.u.output.size);
    }
    return !sent.empty();
  }));
  EXPECT_EQ(sent, out);

  // In: an input report from the device reaches the read.
  uhid_event input{};
  input.type = UHID_INPUT2;
  input.u.input2.size = 1 + kDataBytes;
  input.u.input2.data[0] = 1;
  for (int i = 1; i <= kDataBytes; ++i) input.u.input2.data[i] = static_cast<__u8>(i);
  ASSERT_TRUE(Send(uhid, input));
  Bytes in(1 + kDataBytes);
  std::size_t received = 0;
  std::atomic<bool> done{false};
  std::thread guard([&] {  // a read that never completes is stopped, not waited for
    WaitFor([&] { return done.load(); });
    stop.Set();
  });
  const auto status = opened.device->Read(in.data(), in.size(), stop, &received);
  done = true;
  guard.join();
  ASSERT_EQ(status, platform::IoStatus::Completed);
  EXPECT_EQ(received, in.size());
  EXPECT_EQ(in, Bytes(input.u.input2.data, input.u.input2.data + 1 + kDataBytes));

  opened.device.reset();
  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  Send(uhid, destroy);
  ::close(uhid);
}

}  // namespace
