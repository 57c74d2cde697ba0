// The report rings and their threads against an in-process unit, with real threads and bounded
// real-time waits.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/unit_fixture.h"
#include "vunit/report_descriptor.h"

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

// A unit reduced to its sending side, to follow every report through the ring: it accepts the tool,
// sends its descriptor, then numbered live reports (the number in bytes 12 to 15, past what the
// decoder reads), each send waiting for room so that the unit itself drops none.
class NumberedUnit {
 public:
  explicit NumberedUnit(const std::string& unitsDir) {
    std::filesystem::create_directories(unitsDir);
    std::filesystem::permissions(unitsDir, std::filesystem::perms::owner_all);
    char name[64];
    std::snprintf(name, sizeof name, "/%04x-b695-numbered.sock", kVendorId);
    path_ = unitsDir + name;
    listener_ = BindSocketFile(path_, /*listen=*/true);
  }
  ~NumberedUnit() {
    HangUp();
    if (listener_ >= 0) ::close(listener_);
  }
  const std::string& Path() const { return path_; }
  // Takes the tool's connection (waiting for it up to 5 s) and sends the descriptor.
  bool Accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    conn_ = ::accept(listener_, nullptr, nullptr);
    const Bytes descriptor = vunit::BuildReportDescriptor(kDataBytes, 11);
    return conn_ >= 0 && ::send(conn_, descriptor.data(), descriptor.size(), MSG_NOSIGNAL) > 0;
  }
  // Sends the next n reports, gap apart (none: as fast as the socket takes them); false once the
  // tool has gone.
  bool Send(int n, std::chrono::microseconds gap) {
    for (int i = 0; i < n; ++i) {
      std::uint8_t report[kDataBytes + 1] = {1, 0, 0x04, 0, 128, 0, 128, 0, 128, 0, 128, 9};
      std::memcpy(report + 12, &next_, sizeof next_);
      if (::send(conn_, report, sizeof report, MSG_NOSIGNAL) != sizeof report) return false;
      ++next_;
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    return true;
  }
  void HangUp() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  static std::uint32_t Number(const std::uint8_t* report) {
    std::uint32_t n = 0;
    std::memcpy(&n, report + 12, sizeof n);
    return n;
  }
  static constexpr int kDataBytes = 15;

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
  std::uint32_t next_ = 0;
};

// Plays the poll: takes what the ring holds every 10 ms until want reports have come or 30 s
// have passed, and returns the numbers of the live reports in the order taken; a slot that holds
// no live report is -1.
std::vector<std::int64_t> DrainRing(CZelvaneDlg& dlg, std::size_t want) {
  std::vector<std::int64_t> numbers;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (numbers.size() < want && std::chrono::steady_clock::now() < deadline) {
    std::int32_t read = dlg.m_nInRead.load();
    for (; read != dlg.m_nInWrite.load(); read = (read + 1) % kInRingSlots) {
      const std::uint8_t* slot = dlg.m_ppInRing[read].get();
      numbers.push_back(slot[0] == 1 ? static_cast<std::int64_t>(NumberedUnit::Number(slot)) : -1);
    }
    dlg.m_nInRead.store(read);
    std::this_thread::sleep_for(10ms);
  }
  return numbers;
}

TEST_F(TransportTest, BatchesLoseAndReorderNothingFromSlowToABurstAndBack) {
  NumberedUnit unit(unitsDir);
  // 250 reports a second, where the read thread pauses between batches; then a burst as fast as
  // the socket takes it, where it waits for each one, filling the ring faster than it is drained;
  // then 250 a second again; then the unit goes.
  constexpr int kSlow = 40, kBurst = 3000;
  std::thread sender([&] {
    if (!unit.Accept()) return;
    if (unit.Send(kSlow, 4ms) && unit.Send(kBurst, 0us) && unit.Send(kSlow, 4ms)) {
      std::this_thread::sleep_for(50ms);
    }
    unit.HangUp();
  });
  const bool opened = dlg->OpenTransport(std::filesystem::path(unit.Path()).wstring());
  const std::vector<std::int64_t> numbers =
      opened ? DrainRing(*dlg, 2 * kSlow + kBurst + 1) : std::vector<std::int64_t>{};
  sender.join();
  ASSERT_TRUE(opened);
  ASSERT_EQ(numbers.size(), 2u * kSlow + kBurst + 1);
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    ASSERT_EQ(numbers[i], static_cast<std::int64_t>(i)) << "slot " << i;
  EXPECT_EQ(numbers.back(), -1) << "the unit's going hands over one empty slot after its last report";
  EXPECT_EQ(dlg->m_nReportsRead.load(), 2u * kSlow + kBurst);
  EXPECT_TRUE(WaitFor([&] { return dlg->m_bGoneReported.load(); }));
}

TEST_F(TransportTest, StopEndsAReadThreadPausedBetweenBatchesAtOnce) {
  NumberedUnit unit(unitsDir);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    if (!unit.Accept()) return;
    while (sending && unit.Send(1, 4ms)) {
    }
  });
  ASSERT_TRUE(dlg->OpenTransport(std::filesystem::path(unit.Path()).wstring()));
  // 250 a second: the thread takes a batch, then pauses 25 ms, most of its time.
  const bool streaming = WaitFor([&] { return dlg->m_nReportsRead.load() >= 40; });
  const auto start = std::chrono::steady_clock::now();
  dlg->StopTransport();
  const auto took = std::chrono::steady_clock::now() - start;
  sending = false;
  sender.join();
  ASSERT_TRUE(streaming);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(dlg->m_hReadThread.joinable());
  EXPECT_EQ(dlg->m_hDevice, nullptr);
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
