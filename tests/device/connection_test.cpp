// Discovery and connection on the headless back end with in-process units.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>

#include "tests/support/unit_fixture.h"
#include "vunit/report_descriptor.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The ids of the step radio buttons, which must all be unchecked once a unit is gone.
const std::vector<int> kStepRadios{1003, 1005, 1022, 1004, 1023};

// Joins report lists in order, so that the expected traffic of a unit can be put together from the
// named sequences below and compared whole, order included.
std::vector<Bytes> Concat(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Asks for address 0x8100, sent low byte first. The reply carries the same two bytes as its tag,
// which is how the poll knows to store it as the boot id.
const std::vector<Bytes> kBootIdRead{Report({1, 0x04, 0x00, 0x81})};
// Entering Calibrate Sequential on a standard unit: the start intensity (code 67), calibration
// mode, the stored intensity codes and the calibration records.
const std::vector<Bytes> kCalibrateSequentialEntry{
    Report({1, 0x08, 0x2D, 0x01, 0x43}), Report({1, 0x0A, 0x01}),       Report({1, 0x04, 0x74, 0x80}),
    Report({1, 0x04, 0x6A, 0x80}),       Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80}),
};
// What the post-connect tick sends to a standard unit before it enters the step again: nine
// reports, seven of them reads. The B699 test counts on that length when it splits the traffic at
// index 9.
const std::vector<Bytes> kPostConnectReads{
    Report({1, 0x0A, 0x00}),       Report({1, 0x04, 0x6B, 0x80}), Report({1, 0x04, 0x12, 0x10}),
    Report({1, 0x04, 0x03, 0x80}), Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80}),
    Report({1, 0x04, 0x74, 0x80}), Report({1, 0x04, 0x6A, 0x80}), Report({1, 0x08, 0x2A, 0x01, 0x3F}),
};

// Runs the dialog against virtual units behind sockets. The dialog's timers follow the host's
// simulated clock, while the transport threads run in real time, so tests advance the first with
// RunFor and wait for the second with WaitFor.
class ConnectionTest : public UnitFixture {
 protected:
  // On this back end a unit's device path is the path of its socket.
  std::wstring PathOf(const vunit::VirtualUnit& unit) const {
    return std::filesystem::path(unit.SocketPath()).wstring();
  }
  bool AllEnabled(bool enabled) const { return AllDeviceControlsEnabled(host, enabled); }
  bool ConnectedInCalibrateSequential() const {
    return ConnectedControlsEnabled(host) && host.GetCheck(IDC_STEP_CALIB_SEQUENTIAL) == BST_CHECKED;
  }
  // Timer 7 runs 1600 ms after the boot id read was queued; the step entered after it moves the
  // clock on meanwhile.
  void RunUntilJustBeforePostConnect() {
    ASSERT_TRUE(host.TimerActive(kTimerPostConnect));
    EXPECT_EQ(host.TimerPeriod(kTimerPostConnect), 1600u);
    // Stops 1 ms before the timer is due, so that a following RunFor(1) runs that tick and its
    // effects can be told from what came earlier. The due time is asked for rather than computed,
    // since sleeps during start-up have already moved the clock.
    host.RunFor(host.TimerDue(kTimerPostConnect) - host.timeGetTime() - 1);
  }
  bool HasTrace(const std::wstring& line) const {
    return std::find(host.Traces().begin(), host.Traces().end(), line) != host.Traces().end();
  }
};

TEST_F(ConnectionTest, UnitPresentAtStartIsConnectedInsideInitDialog) {
  auto& unit = AddUnit();
  Start();
  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(unit));
  EXPECT_TRUE(ConnectedInCalibrateSequential());
  EXPECT_FALSE(host.IsWindowEnabled(IDC_NEXT_SAVE)) << "until the unit reports sequential mode";
  EXPECT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"SWITCH TO\r\nSEQUENTIAL");
  EXPECT_FALSE(host.IsWindowEnabled(IDC_CHECK_HANDBRAKE)) << "the mode boxes stay disabled";
  EXPECT_TRUE(HasTrace(L"Reset m_wBootPID\n"));
  // The order matters as much as the content: the boot id is asked for first, then the step's own
  // reports follow, all before initialisation returns.
  EXPECT_EQ(unit.ReceivedReports(), Concat({kBootIdRead, kCalibrateSequentialEntry}));
  EXPECT_EQ(host.TimerPeriod(kTimerPostConnect), 1600u);

  // The check of timer 2, 500 ms later, finds the same unit and keeps the connection.
  const auto readThread = dlg->m_hReadThread.get_id();
  host.RunFor(500);
  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_hReadThread.get_id(), readThread);
  EXPECT_EQ(InputDevice::LiveCount(), 1);
}

TEST_F(ConnectionTest, PostConnectInitialisationReadsWhatTheUnitStores) {
  auto& unit = AddUnit();
  Start();
  RunUntilJustBeforePostConnect();
  EXPECT_EQ(unit.ReceivedReports(), Concat({kBootIdRead, kCalibrateSequentialEntry}));
  dlg->m_byAxis = 99;
  dlg->m_nResult = 1;
  // Empties the unit's log, so that what is compared below was sent by the post-connect tick
  // alone.
  unit.ClearReceivedReports();
  host.RunFor(1);

  EXPECT_EQ(dlg->m_wBootPID, 0xB695) << "the boot id reply came in through the poll";
  EXPECT_EQ(dlg->m_nIntensity, 44);
  EXPECT_EQ(dlg->delayIntensityChange, 600u);
  EXPECT_EQ(dlg->m_nResult, 1) << "nothing outside the device state block is cleared";
  EXPECT_EQ(unit.ReceivedReports(), Concat({kPostConnectReads, kCalibrateSequentialEntry}));
  EXPECT_FALSE(host.TimerActive(kTimerPostConnect));
}

// The same tick for a unit whose boot id reads 0xB699: it must choose intensity 254 and a settle
// time of 75 instead of 44 and 600, and read its intensity codes from other addresses.
TEST_F(ConnectionTest, PostConnectInitialisationOfTheB699Variant) {
  vunit::UnitOptions options = Options("b699");
  options.variant = vunit::Variant::B699;
  auto& unit = AddUnit(options);
  Start();
  RunUntilJustBeforePostConnect();
  const std::uint32_t beforeTick = host.timeGetTime();
  unit.ClearReceivedReports();
  host.RunFor(1);
  EXPECT_EQ(dlg->m_wBootPID, 0xB699);
  EXPECT_EQ(dlg->m_nIntensity, 254);
  EXPECT_EQ(dlg->delayIntensityChange, 75u);
  // The step entered afterwards sets the intensity again and moves the mark on.
  EXPECT_EQ(dlg->m_dwIntensityChangeTime, beforeTick + 1 + 10 + 9 * 100 + 100);
  const auto received = unit.ReceivedReports();
  // Nine reports of the post-connect tick and six of the step entered after it. Indices 6 and 7
  // are the two reads that differ from the standard list, 0x8067 and 0x8068 in place of 0x8074 and
  // 0x806A.
  ASSERT_EQ(received.size(), 15u);
  EXPECT_EQ(received[6], Report({1, 0x04, 0x67, 0x80}));
  EXPECT_EQ(received[7], Report({1, 0x04, 0x68, 0x80}));
  // Calibrate Sequential on the 0xB699 board: the raw intensity 254, then the board's addresses.
  EXPECT_EQ(std::vector<Bytes>(received.begin() + 9, received.end()),
            (std::vector<Bytes>{Report({1, 0x0C, 0xFE, 0xFE}), Report({1, 0x0A, 0x01}), Report({1, 0x04, 0x67, 0x80}),
                                Report({1, 0x04, 0x68, 0x80}), Report({1, 0x04, 0x76, 0x80}),
                                Report({1, 0x04, 0x7E, 0x80})}));
}

TEST_F(ConnectionTest, UnplugAndReplug) {
  auto& unit = AddUnit();
  Start();
  // Two seconds take the dialog past its start-up check and the post-connect tick at 1600 ms, so
  // the unplugging meets a settled connection with neither timer pending.
  host.RunFor(2000);
  const std::wstring path = dlg->m_szDevicePath;

  UnplugUnit(unit);
  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_FALSE(dlg->m_bDeviceFound);
  EXPECT_TRUE(AllEnabled(false));
  for (int id : kStepRadios) EXPECT_EQ(host.GetCheck(id), BST_UNCHECKED) << id;
  EXPECT_FALSE(host.IsWindowEnabled(IDC_FINE_TUNE));
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_REST), L"Top(rest): ---");
  EXPECT_EQ(dlg->m_szDevicePath, path) << "kept for the next enumeration";
  EXPECT_EQ(dlg->m_pDevice, nullptr);
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  EXPECT_EQ(InputDevice::LiveCount(), 0);

  host.ClearTraces();
  unit.ClearReceivedReports();
  ASSERT_TRUE(unit.Plug());
  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(host.GetCheck(IDC_STEP_CALIB_SEQUENTIAL), BST_CHECKED);
  EXPECT_TRUE(HasTrace(L"Reset m_wBootPID\n"));
  EXPECT_EQ(unit.ReceivedReports(), Concat({kBootIdRead, kCalibrateSequentialEntry}));
  // Drops the reports of the reconnection just compared, leaving the log to the post-connect tick
  // that falls within the next 1600 ms.
  unit.ClearReceivedReports();
  host.RunFor(1600);
  EXPECT_EQ(unit.ReceivedReports(), Concat({kPostConnectReads, kCalibrateSequentialEntry}))
      << "the post-connect initialisation ran again";
}

// No device change is broadcast here. The transport notices the loss by itself and raises
// m_bGoneReported, and the dialog acts on that flag.
TEST_F(ConnectionTest, UnitGoneIsNoticedWithoutANotification) {
  auto& unit = AddUnit();
  Start();
  host.RunFor(2000);
  unit.Unplug();
  // The flag is raised in real time, so it has to be awaited before the simulated clock moves on;
  // otherwise the 500 ms could pass before the loss is known.
  ASSERT_TRUE(WaitFor([&] { return dlg->m_bGoneReported.load(); }));
  host.RunFor(500);
  EXPECT_FALSE(dlg->m_bDeviceFound);
  EXPECT_TRUE(AllEnabled(false));
}

TEST_F(ConnectionTest, NotificationFromAnotherDeviceKeepsTheConnectionButResetsTheIndicators) {
  AddUnit();
  Start();
  host.RunFor(2000);
  const auto readThread = dlg->m_hReadThread.get_id();
  // Puts each indicator into a state that the check has to undo, so that the resets below cannot
  // pass merely because nothing had changed.
  dlg->m_dwCalibWrittenTime = host.timeGetTime();
  host.ShowWindow(IDC_BITMAP_OK, true);
  host.ShowWindow(IDC_BITMAP_FAIL, true);
  host.ShowWindow(IDC_CALIB_WRITTEN, true);
  host.SetCheck(IDC_FINE_TUNE, BST_CHECKED);
  host.SetWindowText(IDC_STEP_TEST_SEQUENTIAL, L"changed");

  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_hReadThread.get_id(), readThread) << "the transport is untouched";
  EXPECT_EQ(dlg->m_dwCalibWrittenTime, 0u);
  EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_OK));
  EXPECT_FALSE(host.IsWindowVisible(IDC_BITMAP_FAIL));
  EXPECT_FALSE(host.IsWindowVisible(IDC_CALIB_WRITTEN));
  EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_UNCHECKED);
  EXPECT_EQ(host.GetWindowText(IDC_STEP_TEST_SEQUENTIAL), L"2- Test Sequential");
  EXPECT_EQ(InputDevice::LiveCount(), 1) << "exactly one device object held";
}

TEST_F(ConnectionTest, OfTwoMatchingUnitsTheFirstListedIsTaken) {
  // The unit that sorts later is added first, so taking "a-unit" shows that the order of the list
  // decides and not the order of arrival.
  auto& second = AddUnit("b-unit");
  auto& first = AddUnit("a-unit");
  Start();
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(first));
  EXPECT_TRUE(first.WaitForConnected(true, 3s));
  EXPECT_FALSE(second.Connected());
  EXPECT_EQ(InputDevice::LiveCount(), 1) << "the other device object was released";
  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(first));
  EXPECT_EQ(InputDevice::LiveCount(), 1);
}

// The newcomer sorts before the connected unit and would win a fresh search, so keeping "m-unit"
// shows that the remembered path goes before the list order.
TEST_F(ConnectionTest, TheRememberedUnitIsKeptWhenAnotherAppearsFirstInTheList) {
  auto& unit = AddUnit("m-unit");
  Start();
  host.RunFor(2000);
  AddUnit("a-unit");
  host.BroadcastDeviceChange();
  host.RunFor(500);
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(unit));
  EXPECT_TRUE(unit.Connected());
  EXPECT_EQ(InputDevice::LiveCount(), 1);
}

TEST_F(ConnectionTest, OtherProductOrVendorIdsAreNeverTaken) {
  vunit::UnitOptions otherProduct = Options("other-product");
  otherProduct.productId = 0xB696;
  vunit::UnitOptions otherVendor = Options("other-vendor");
  // Flipping one bit gives an id that differs from the wanted one whatever kVendorId is. The
  // product id above is likewise off by one from 0xB695, so near misses are refused too.
  otherVendor.vendorId = static_cast<std::uint16_t>(kVendorId ^ 0x0100);
  AddUnit(otherProduct);
  AddUnit(otherVendor);
  Start();
  EXPECT_FALSE(dlg->m_bDeviceFound);
  EXPECT_TRUE(AllEnabled(false));
  EXPECT_EQ(InputDevice::LiveCount(), 0);
  for (const auto& u : units) EXPECT_FALSE(u->Connected());
}

TEST_F(ConnectionTest, DisconnectionWithinTheFirstSecondsEndsThePostConnectTick) {
  auto& unit = AddUnit();
  Start();
  UnplugUnit(unit);
  host.BroadcastDeviceChange();
  host.RunFor(500);
  ASSERT_FALSE(dlg->m_bDeviceFound);
  EXPECT_FALSE(host.TimerActive(kTimerPostConnect));
  // Together with the 500 ms above this makes 1600, the period of the post-connect timer, so its
  // tick would have come by now had the disconnection not stopped it.
  host.RunFor(1100);
  EXPECT_FALSE(host.TimerActive(kTimerPostConnect));
  EXPECT_EQ(dlg->m_nOutWrite.load(), dlg->m_nOutRead.load()) << "no reports wait with no writer";

  unit.ClearReceivedReports();
  ASSERT_TRUE(unit.Plug());
  host.BroadcastDeviceChange();
  host.RunFor(500);
  ASSERT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(unit.ReceivedReports(), Concat({kBootIdRead, kCalibrateSequentialEntry}))
      << "the stale reports were dropped when the connection zeroed the indices";
}

TEST_F(ConnectionTest, AUnitThatCannotBeOpenedIsNotConnected) {
  std::filesystem::create_directories(unitsDir);
  std::filesystem::permissions(unitsDir, std::filesystem::perms::owner_all);
  // A socket file whose unit is gone: listed, but nobody answers.
  char name[64];
  // The file name carries the vendor and product ids in hex, so the entry is listed as a matching
  // unit and the attempt fails only when it is opened.
  std::snprintf(name, sizeof name, "/%04x-b695-dead.sock", kVendorId);
  ASSERT_TRUE(MakeStaleSocket(unitsDir + name));

  Start();
  EXPECT_FALSE(dlg->m_bDeviceFound);
  EXPECT_TRUE(AllEnabled(false));
  EXPECT_EQ(dlg->m_pDevice, nullptr);
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  bool traced = false;
  // Only the start of the line is compared; the rest is left open.
  for (const auto& line : host.Traces()) traced = traced || line.rfind(L"Cannot open ", 0) == 0;
  EXPECT_TRUE(traced);
}

// A unit that drops the connection but leaves its socket listed: the tool does not keep the dead
// connection, it connects afresh.
TEST_F(ConnectionTest, UnitLostButStillListedIsConnectedAfresh) {
  std::filesystem::create_directories(unitsDir);
  std::filesystem::permissions(unitsDir, std::filesystem::perms::owner_all);
  char name[64];
  std::snprintf(name, sizeof name, "/%04x-b695-flaky.sock", kVendorId);
  const std::string path = unitsDir + name;
  const int listener = BindSocketFile(path, /*listen=*/true);
  ASSERT_GE(listener, 0);
  const Bytes descriptor = vunit::BuildReportDescriptor(11, 11);
  // Atomic because the server thread raises it while the test thread reads it.
  std::atomic<int> accepted{0};
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      ++accepted;
      ::send(conn, descriptor.data(), descriptor.size(), MSG_NOSIGNAL);
      if (i == 0) {
        ::close(conn);  // the first connection is dropped at once
      } else {
        char buf[64];
        // The second connection is kept open and whatever the tool sends is read and dropped. The
        // loop ends when the other side closes or the call fails.
        while (::recv(conn, buf, sizeof buf, 0) > 0) {
        }
        ::close(conn);
      }
    }
  });
  host.SetSleepHook(nullptr);  // this unit keeps no counts to wait for

  Start();
  ASSERT_TRUE(dlg->m_bDeviceFound);
  // The server closes the first connection right after sending the descriptor, so the loss is
  // awaited here. The 500 ms that follow give the dialog time to act on it and connect again.
  ASSERT_TRUE(WaitFor([&] { return dlg->m_bGoneReported.load(); }));
  host.RunFor(500);
  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(accepted.load(), 2) << "a new connection was opened";
  EXPECT_FALSE(dlg->m_bGoneReported.load());
  EXPECT_TRUE(ConnectedInCalibrateSequential());
  EXPECT_EQ(InputDevice::LiveCount(), 1);

  // The order matters: the server thread may sit in recv on the second connection, which ends once
  // the tool lets go of it, or in accept, which the shutdown ends. Joining before both steps could
  // wait for ever.
  dlg->StopTransport();
  ::shutdown(listener, SHUT_RDWR);  // wakes an accept that waits for a connection that never came
  server.join();
  ::close(listener);
}

TEST_F(ConnectionTest, CloseWhileConnectedStopsBothThreadsAndReleasesEverything) {
  auto& unit = AddUnit();
  Start();
  host.RunFor(2000);
  host.RequestClose();
  EXPECT_TRUE(host.Ended());
  // A thread that is no longer joinable has been joined. That has to happen before the dialog is
  // destroyed, since destroying a std::thread that is still joinable ends the program.
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  EXPECT_FALSE(dlg->m_hWriteThread.joinable());
  EXPECT_EQ(dlg->m_hDevice, nullptr);
  EXPECT_EQ(dlg->m_pDevice, nullptr);
  EXPECT_EQ(dlg->m_pDirectInput, nullptr);
  EXPECT_EQ(dlg->m_ppInRing, nullptr);
  EXPECT_EQ(InputDevice::LiveCount(), 0);
  // The unit sees the closed connection on its own thread and a little later, so this waits up to
  // three seconds instead of checking once.
  EXPECT_TRUE(unit.WaitForConnected(false, 3s));
}

}  // namespace
