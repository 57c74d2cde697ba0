// The report rings and their threads against an in-process unit, with real threads and bounded
// real-time waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/support/unit_fixture.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class TransportTest : public UnitFixture {
 protected:
  void SetUp() override {
    host.SetSleepHook(nullptr);  // these tests watch the threads themselves
    Start();                     // no unit yet: nothing connects
    ASSERT_FALSE(dlg->m_bDeviceFound);
  }
  bool Open(vunit::VirtualUnit& unit) { return dlg->OpenTransport(std::filesystem::path(unit.SocketPath()).wstring()); }
  std::int32_t InWrite() const { return dlg->m_nInWrite.load(); }
  std::uint8_t SlotByte(int slot, int index) const { return dlg->m_ppInRing[slot][index]; }
};

TEST_F(TransportTest, OpenSizesTheSlotsAndStartsBothThreads) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  EXPECT_EQ(dlg->m_hidCaps.InputReportByteLength, 12);
  EXPECT_EQ(dlg->m_hidCaps.OutputReportByteLength, 12);
  EXPECT_TRUE(dlg->m_hReadThread.joinable());
  EXPECT_TRUE(dlg->m_hWriteThread.joinable());
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  unit.EmitLiveReport();
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 1; }));
  EXPECT_EQ(SlotByte(0, 0), 1) << "a live report";
}

TEST_F(TransportTest, InputIndexWrapsAfterSlot255) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  for (int i = 0; i < 300; ++i) {
    unit.SetLever((i % 2) ? 0.2 : 0.8);
    ASSERT_TRUE(unit.EmitLiveReport());
    ASSERT_TRUE(WaitFor([&] { return InWrite() == (i + 1) % kInRingSlots; })) << i;
    EXPECT_EQ(SlotByte(i % kInRingSlots, 0), 1) << i;
    dlg->m_nInRead.store((i + 1) % kInRingSlots);  // the poll's part
  }
}

TEST_F(TransportTest, FullInputRingIsNeverOverwritten) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  for (int i = 0; i < 260; ++i) {
    unit.SetLever(i < 255 ? 0.5 : 0.9);
    ASSERT_TRUE(unit.EmitLiveReport());
  }
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 255; }));
  const std::uint8_t lastHeld = SlotByte(254, 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(InWrite(), 255) << "255 reports held, no read issued";
  EXPECT_EQ(dlg->m_nReportsRead.load(), 255u);
  EXPECT_EQ(SlotByte(254, 4), lastHeld);

  dlg->m_nInRead.store(10);  // the poll frees ten slots: the five waiting reports come in
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 4; }));
  EXPECT_EQ(dlg->m_nReportsRead.load(), 260u);
  EXPECT_NE(SlotByte(255, 4), lastHeld) << "the later reports carry the other lever position";
}

TEST_F(TransportTest, DiscardDropsWhatIsQueuedAndReadingGoesOn) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  for (int i = 0; i < 5; ++i) unit.EmitLiveReport();
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 5; }));
  dlg->DiscardInputReports();
  EXPECT_EQ(dlg->m_nInRead.load(), 5);
  unit.EmitLiveReport();
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 6; }));
  EXPECT_EQ(SlotByte(5, 0), 1);
}

TEST_F(TransportTest, ReconnectionToOtherReportLengthsResizesAndRestarts) {
  auto& first = AddUnit("first");
  ASSERT_TRUE(Open(first));
  ASSERT_TRUE(first.WaitForConnected(true, 3s));
  first.EmitLiveReport();
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 1; }));
  dlg->ReadMemory(0x8100);
  ASSERT_TRUE(first.WaitForReports(1, 3s));

  vunit::UnitOptions options = Options("second");
  options.inputDataBytes = 63;
  options.outputDataBytes = 32;
  auto& second = AddUnit(options);
  dlg->StopTransport();
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  ASSERT_TRUE(Open(second));
  EXPECT_EQ(dlg->m_hidCaps.InputReportByteLength, 64);
  EXPECT_EQ(dlg->m_hidCaps.OutputReportByteLength, 33);
  EXPECT_EQ(dlg->m_nInWrite.load(), 0);
  EXPECT_EQ(dlg->m_nInRead.load(), 0);
  EXPECT_EQ(dlg->m_nOutWrite.load(), 0);
  EXPECT_EQ(dlg->m_nOutRead.load(), 0);

  ASSERT_TRUE(second.WaitForConnected(true, 3s));
  dlg->ReadMemory(0x8003);
  ASSERT_TRUE(second.WaitForReports(1, 3s));
  const auto received = second.ReceivedReports();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].size(), 33u);
  EXPECT_EQ(received[0][0], 1);
  EXPECT_EQ(received[0][1], 0x04);
  EXPECT_EQ(received[0][2], 0x03);
  EXPECT_EQ(received[0][3], 0x80);
  EXPECT_TRUE(std::all_of(received[0].begin() + 4, received[0].end(), [](std::uint8_t b) { return b == 0; }));
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 1; }));
  EXPECT_EQ(SlotByte(0, 0), 2) << "the memory reply";
  EXPECT_EQ(SlotByte(0, 2), 0x0B);
}

TEST_F(TransportTest, StopWhileAReadIsPendingEndsAtOnce) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  std::this_thread::sleep_for(20ms);  // the read thread is waiting for a report that never comes
  const auto start = std::chrono::steady_clock::now();
  dlg->StopTransport();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  EXPECT_FALSE(dlg->m_hWriteThread.joinable());
  EXPECT_EQ(dlg->m_hReadStopEvent, nullptr);
  EXPECT_EQ(dlg->m_hWriteStopEvent, nullptr);
  EXPECT_EQ(dlg->m_hDevice, nullptr);
  EXPECT_EQ(InWrite(), 0) << "the pending read handed no slot over";
  EXPECT_TRUE(unit.WaitForConnected(false, 3s));
}

TEST_F(TransportTest, BurstOfCommandsGoesOutInOrder) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  const std::uint32_t before = host.timeGetTime();
  for (int i = 0; i < 20; ++i) dlg->ReadMemory(0x8000 + i);
  EXPECT_EQ(host.timeGetTime() - before, 2000u) << "100 ms on the user-interface thread each";
  ASSERT_TRUE(unit.WaitForReports(20, 5s));
  const auto received = unit.ReceivedReports();
  ASSERT_EQ(received.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(received[i][1], 0x04);
    EXPECT_EQ(received[i][2], i) << "in the order queued";
  }
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 20; })) << "one reply each";
  EXPECT_TRUE(WaitFor([&] { return dlg->m_nOutRead.load() == 20; })) << "each counts as sent after its pause";
}

TEST_F(TransportTest, OutputIndexWrapsAfterSlot63) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  for (int i = 0; i < 70; ++i) {
    dlg->SetCalibrationMode(i & 1);
    ASSERT_TRUE(WaitFor([&] { return dlg->m_nOutRead.load() == dlg->m_nOutWrite.load(); })) << i;
  }
  EXPECT_EQ(dlg->m_nOutWrite.load(), 70 % kOutRingSlots);
  ASSERT_TRUE(unit.WaitForReports(70, 5s));
  const auto received = unit.ReceivedReports();
  EXPECT_EQ(received.back()[2], 1);
}

TEST_F(TransportTest, UnitGoneAsksForAConnectionCheck) {
  auto& unit = AddUnit();
  ASSERT_TRUE(Open(unit));
  ASSERT_TRUE(unit.WaitForConnected(true, 3s));
  host.KillTimer(kTimerConnectionCheck);
  unit.Unplug();
  ASSERT_TRUE(WaitFor([&] { return InWrite() == 1; })) << "the failed read hands over an empty slot";
  EXPECT_EQ(SlotByte(0, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return dlg->m_bGoneReported.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(InWrite(), 1) << "and then waits to be stopped";
  host.RunPosted();
  EXPECT_TRUE(host.TimerActive(kTimerConnectionCheck));
  EXPECT_EQ(host.TimerPeriod(kTimerConnectionCheck), 500u);
}

// A hidraw write is done in the system, which may hold it for seconds when the unit takes nothing
// and pays no heed to the stop event. This device's writes are held like that until released.
class HeldWriteDevice final : public HidDevice {
 public:
  HeldWriteDevice(std::shared_ptr<Event> release, std::shared_ptr<Event> gone)
      : release_(std::move(release)), gone_(std::move(gone)) {
    caps_ = {12, 12};
  }
  ~HeldWriteDevice() override { gone_->Set(); }
  IoStatus Read(std::uint8_t*, std::size_t, const Event& stop, std::size_t*) override {
    stop.Wait(-1);
    return IoStatus::Stopped;
  }
  IoStatus Write(const std::uint8_t*, std::size_t, const Event&) override {
    writing.Set();
    release_->Wait(2000);
    return IoStatus::Completed;
  }
  void Close() override {}
  Event writing;

 private:
  std::shared_ptr<Event> release_;
  std::shared_ptr<Event> gone_;
};

TEST_F(TransportTest, StopDoesNotWaitForAWriteTheUnitNeverTakes) {
  const auto release = std::make_shared<Event>();
  const auto gone = std::make_shared<Event>();
  auto device = std::make_unique<HeldWriteDevice>(release, gone);
  Event& writing = device->writing;
  dlg->m_hDevice = std::move(device);
  dlg->StartTransport();
  dlg->SetCalibrationMode(1);
  ASSERT_TRUE(writing.Wait(3000));

  const auto start = std::chrono::steady_clock::now();
  dlg->StopTransport();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the write is held for 2 s";
  EXPECT_FALSE(dlg->m_hWriteThread.joinable());
  EXPECT_EQ(dlg->m_hDevice, nullptr);
  EXPECT_FALSE(gone->IsSet()) << "the device stays with the write still using it";

  // The dialog may go before the write returns; the writer then touches nothing of it.
  dlg.reset();
  release->Set();
  EXPECT_TRUE(gone->Wait(3000)) << "the writer ends and lets the device go";
}

TEST_F(TransportTest, OpenFailureLeavesNoTransport) {
  // A socket file nobody listens on: the unit died without cleaning up.
  std::filesystem::create_directories(unitsDir);
  const std::string stale = unitsDir + "/1209-b695-stale.sock";
  ASSERT_TRUE(MakeStaleSocket(stale));
  host.ClearTraces();
  EXPECT_FALSE(dlg->OpenTransport(std::filesystem::path(stale).wstring()));
  EXPECT_EQ(dlg->m_hDevice, nullptr);
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  ASSERT_FALSE(host.Traces().empty());
  EXPECT_EQ(host.Traces().back().rfind(L"Cannot open ", 0), 0u);
}

}  // namespace
