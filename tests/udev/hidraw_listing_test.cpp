// The seams to udev under umockdev: the hidraw lister that discovery and --check share, the
// directory discovery walks, and the watcher's hot-plug notifications, on recorded devices in a
// testbed (the program runs with umockdev's preload library, see tests/udev/CMakeLists.txt).
#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/zelvane_dlg.h"
#include "device/bench_check.h"
#include "platform/hid/device_directory.h"
#include "platform/hid/device_watcher.h"
#include "platform/hid/units_dir.h"
#include "tests/support/scratch_files.h"
#include "vunit/report_descriptor.h"

#if defined(__SANITIZE_THREAD__)
// umockdev's testbed runs a GLib worker thread of its own; GLib and umockdev are not built with
// ThreadSanitizer, which cannot see their synchronisation and reports races between their own
// allocations and copies.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libumockdev.so\nrace:libumockdev-preload.so\n";
}
#endif

namespace {

using platform::HidrawNode;

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) text += platform::HexId(b).substr(2);
  return text;
}

struct Paths {
  std::string usb, interface, hid, upperIds;
};
Paths PathsOf(const std::string& usb, int interface, std::uint16_t vendor, std::uint16_t product, int node) {
  std::string upper = platform::HexId(vendor) + ":" + platform::HexId(product);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Paths p;
  p.usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + usb;
  p.interface = p.usb + "/" + usb + ":1." + std::to_string(interface);
  p.hid = p.interface + "/0003:" + upper + "." + platform::HexId(static_cast<std::uint16_t>(node + 1));
  p.upperIds = upper;
  return p;
}

// The hidraw node's path in the testbed's sysfs.
std::string NodeSysPath(const std::string& usb, int interface, std::uint16_t vendor, std::uint16_t product, int node) {
  return "/sys" + PathsOf(usb, interface, vendor, product, node).hid + "/hidraw/hidraw" + std::to_string(node);
}

// One USB device as umockdev-record writes it (the hidraw node first, then its parents): the USB
// device (left out for a further interface of a device already recorded), its interface
// `interface`, the HID device with our report descriptor, and the node.
std::string Record(const std::string& usb, int interface, std::uint16_t vendor, std::uint16_t product, int node,
                   bool withUsbDevice = true) {
  const std::string vid = platform::HexId(vendor);
  const std::string pid = platform::HexId(product);
  const Paths paths = PathsOf(usb, interface, vendor, product, node);
  const std::string& upper = paths.upperIds;
  const std::string& usbPath = paths.usb;
  const std::string& intfPath = paths.interface;
  const std::string& hidPath = paths.hid;
  const std::string name = "hidraw" + std::to_string(node);
  std::ostringstream r;
  r << "P: " << hidPath << "/hidraw/" << name << "\nN: " << name << "\nE: DEVNAME=/dev/" << name
    << "\nE: SUBSYSTEM=hidraw\nA: dev=243:" << node << "\n\n"
    << "P: " << hidPath << "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:0000" << upper.substr(0, 4) << ":0000" << upper.substr(5)
    << "\nE: HID_NAME=Calibration Unit\nH: report_descriptor=" << HexBytes(vunit::BuildReportDescriptor(11, 11))
    << "\n\n"
    << "P: " << intfPath << "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=0" << interface << "\n";
  if (withUsbDevice)
    r << "\nP: " << usbPath << "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" << vid
      << "\nA: idProduct=" << pid << "\n";
  return r.str();
}

class UdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "not under umockdev's preload library: run it through ctest";
  }
  void TearDown() override {
    if (testbed != nullptr) g_object_unref(testbed);
  }
  void Add(const std::string& record) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, record.c_str(), &error))
        << (error != nullptr ? error->message : "");
  }
  static std::vector<HidrawNode> Ours(const platform::HidrawListing& listing) {
    std::vector<HidrawNode> ours;
    for (const HidrawNode& n : listing.nodes)
      if (n.ids && n.ids->vendorId == kVendorId && n.ids->productId == kProductId) ours.push_back(n);
    return ours;
  }

  UMockdevTestbed* testbed = nullptr;
};

TEST_F(UdevTest, ARecordedUnitIsListedWithItsNodeAndInterfaceAndGoes) {
  EXPECT_TRUE(platform::ListHidrawNodes().nodes.empty());
  Add(Record("1-3", 0, kVendorId, kProductId, 3));
  Add(Record("1-4", 0, 0x046d, 0xc21d, 5));  // another vendor's device

  auto listing = platform::ListHidrawNodes();
  ASSERT_TRUE(listing.listed);
  ASSERT_EQ(listing.nodes.size(), 2u);
  const auto ours = Ours(listing);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].devNode, "/dev/hidraw3");
  EXPECT_EQ(ours[0].interfaceNumber, 0);
  EXPECT_EQ(ours[0].name, "Calibration Unit");

  // Discovery's directory lists both with their ids; only ours passes the dialog's test.
  auto directory = platform::CreateDeviceDirectory({true, "", false}, nullptr);
  std::vector<std::wstring> keys;
  directory->EnumDevices([&](const platform::DeviceInstance& i) {
    keys.push_back(i.key);
    return platform::DIENUM_CONTINUE;
  });
  EXPECT_EQ(keys.size(), 2u);
  const std::string key = "hid:" + platform::HexId(kVendorId) + ":" + platform::HexId(kProductId) + ":/dev/hidraw3";
  EXPECT_NE(std::find(keys.begin(), keys.end(), std::wstring(key.begin(), key.end())), keys.end());

  umockdev_testbed_remove_device(testbed, NodeSysPath("1-3", 0, kVendorId, kProductId, 3).c_str());
  EXPECT_TRUE(Ours(platform::ListHidrawNodes()).empty());
}

// A second interface of the same device is a second node, told apart by its interface number.
TEST_F(UdevTest, ASecondInterfaceOfTheSameDeviceIsListedApart) {
  Add(Record("1-3", 0, kVendorId, kProductId, 3));
  Add(Record("1-3", 1, kVendorId, kProductId, 4, false));
  const auto ours = Ours(platform::ListHidrawNodes());
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].devNode, "/dev/hidraw3");
  EXPECT_EQ(ours[0].interfaceNumber, 0);
  EXPECT_EQ(ours[1].devNode, "/dev/hidraw4");
  EXPECT_EQ(ours[1].interfaceNumber, 1);
}

// --check on the same lister: every unit with its interface, the other vendor's device counted.
TEST_F(UdevTest, CheckListsWhatTheListerFinds) {
  Add(Record("1-3", 0, kVendorId, kProductId, 3));
  Add(Record("1-3", 1, kVendorId, kProductId, 4, false));
  Add(Record("1-4", 0, 0x046d, 0xc21d, 5));
  TempDir dir;
  CheckInputs in = SystemCheckInputs();
  in.unitsDir = {dir.Path() + "/units", "the test says so"};
  in.openError = [](const std::string&) { return 0; };
  std::ostringstream out;
  RunBenchCheck(in, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("Units on hidraw (1 other hidraw devices):"), std::string::npos) << text;
  EXPECT_NE(text.find("  /dev/hidraw3 \"Calibration Unit\", USB interface 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  /dev/hidraw4 \"Calibration Unit\", USB interface 1\n"), std::string::npos) << text;
}

// Hot-plug: the watcher's udev monitor tells a node coming and going.
TEST_F(UdevTest, TheWatcherTellsANodeComingAndGoing) {
  TempDir dir;
  std::atomic<int> notified{0};
  auto watcher = platform::StartDeviceWatcher(dir.Path(), true, [&] { ++notified; });
  const auto waitFor = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (notified.load() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return notified.load() >= count;
  };
  Add(Record("1-3", 0, kVendorId, kProductId, 3));
  const std::string node = NodeSysPath("1-3", 0, kVendorId, kProductId, 3);
  umockdev_testbed_uevent(testbed, node.c_str(), "add");
  EXPECT_TRUE(waitFor(1));
  const int afterAdd = notified.load();
  umockdev_testbed_uevent(testbed, node.c_str(), "remove");
  EXPECT_TRUE(waitFor(afterAdd + 1));
}

}  // namespace
