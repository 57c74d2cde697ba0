#pragma once
// A dialog on the headless back end talking to in-process virtual units through the real
// transport threads. Units live in a units directory of the test's own. After every Sleep of the
// user-interface thread the fixture waits (in real time, bounded) until the write thread has sent
// everything queued, the connected unit has handled it, and every report the unit sent is in the
// input ring, so that what a tick sees never depends on thread scheduling. Units are made with
// no live report stream; a test emits live reports itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/zelvane_dlg.h"
#include "tests/support/device_test_helpers.h"
#include "platform/headless/headless_host.h"
#include "vunit/virtual_unit.h"

class UnitFixture : public ::testing::Test {
 protected:
  UnitFixture() : unitsDir(dir.Path() + "/units"), host(OptionsForUnitsIn(unitsDir)) {
    host.SetSleepHook([this](unsigned) { Settle(); });
    // The units run on threads of this process: on a busy machine (a sanitizer build, builds
    // beside) their descriptor may take longer than the window's 100 ms, which the virtual
    // clock does not see anyway.
    platform::SetUnitDescriptorWait(std::chrono::milliseconds(1000));
  }
  ~UnitFixture() override {
    dlg.reset();  // its threads end before the units go
    units.clear();
  }

  vunit::UnitOptions Options(const std::string& label) const {
    vunit::UnitOptions o;
    o.dir = unitsDir;
    o.label = label;
    o.reportsPerSecond = 0;
    return o;
  }
  vunit::VirtualUnit& AddUnit(vunit::UnitOptions options, bool plug = true) {
    units.push_back(std::make_unique<vunit::VirtualUnit>(std::move(options)));
    if (plug) {
      EXPECT_TRUE(units.back()->Plug()) << units.back()->LastError();
    }
    return *units.back();
  }
  vunit::VirtualUnit& AddUnit(const std::string& label = "unit1") { return AddUnit(Options(label)); }

  void Start() { dlg->Create(host); }

  // A socket file whose unit is gone, as a unit that died leaves it: listed, but nobody answers.
  // Its path, or empty when it cannot be made.
  std::string AddStaleUnit(const std::string& label) {
    std::filesystem::create_directories(unitsDir);
    std::filesystem::permissions(unitsDir, std::filesystem::perms::owner_all);
    char name[64];
    std::snprintf(name, sizeof name, "/%04x-b695-", kVendorId);
    const std::string path = unitsDir + name + label + ".sock";
    return MakeStaleSocket(path) ? path : std::string();
  }

  // The unit the dialog is connected to, if it is one of ours.
  vunit::VirtualUnit* ConnectedUnit() const {
    if (!dlg->m_bDeviceFound) return nullptr;
    for (const auto& u : units) {
      if (u->Connected() && std::filesystem::path(u->SocketPath()).wstring() == dlg->m_szDevicePath) return u.get();
    }
    return nullptr;
  }

  // Waits until the transport and the connected unit have nothing in flight.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Quiet()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ADD_FAILURE() << "transport did not settle";
  }
  bool Quiet() const {
    if (!dlg->m_hDevice || !dlg->m_hWriteThread.joinable()) return true;  // no transport running
    if (dlg->m_nOutRead.load() != dlg->m_nOutWrite.load()) return false;
    for (const auto& u : units) {
      if (!u->Connected()) continue;
      const vunit::ConnectionCounts counts = u->CurrentConnection();
      return counts.received == dlg->m_nReportsWritten.load() && counts.sent == dlg->m_nReportsRead.load();
    }
    return true;  // the unit has gone; its reports are whatever the ring holds
  }

  // Unplugs a unit; when the dialog was connected to it, waits until the read thread has asked for
  // a connection check and takes that request in, so that it cannot land in the middle of a later
  // RunFor and move the check.
  void UnplugUnit(vunit::VirtualUnit& unit) {
    const bool wasOurs = ConnectedUnit() == &unit;
    unit.Unplug();
    if (wasOurs) {
      ASSERT_TRUE(WaitFor([&] { return dlg->m_bGoneReported.load(); }));
      host.RunPosted();
    }
  }

  // Emits one live report from the unit and waits for it to reach the input ring.
  void EmitLive(vunit::VirtualUnit& unit) {
    // The unit sends from its own thread: wait until it has, or Settle could find the two counts
    // equal before the report left.
    const std::uint64_t sent = unit.CurrentConnection().sent;
    ASSERT_TRUE(unit.EmitLiveReport());
    ASSERT_TRUE(WaitFor([&] { return unit.CurrentConnection().sent > sent; }));
    Settle();
  }

  // Real-time wait for a condition that threads bring about; false on time-out.
  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  TempDir dir;
  std::string unitsDir;
  platform::HeadlessHost host;
  std::vector<std::unique_ptr<vunit::VirtualUnit>> units;
  std::unique_ptr<CZelvaneDlg> dlg = std::make_unique<CZelvaneDlg>();
};
