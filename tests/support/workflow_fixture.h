#pragma once
// A dialog on the headless back end that counts as connected to a unit without one: a stand-in
// device object is held, the rings are sized for 12-byte reports, and nothing sends the output
// ring, so every report a workflow operation queues can be read back from it in order. Input
// reports are put into the ring by hand (DialogFixture::PushReport) and taken in by Tick().
#include <vector>

#include "tests/support/device_test_helpers.h"
#include "tests/support/dialog_fixture.h"

class StandInDevice : public platform::InputDevice {
 public:
  bool GetVidPid(std::uint32_t&) const override { return false; }
  bool GetPath(std::wstring&) const override { return false; }
};

class WorkflowFixture : public DialogFixture {
 protected:
  void SetUp() override {
    Start();
    host.KillTimer(kTimerConnectionCheck);  // there is no unit to find: keep the connection as set here
    SizeRings(12, 12);
    dlg.m_pDevice = std::make_unique<StandInDevice>();
    dlg.m_bDeviceFound = true;
    dlg.EnableDeviceControls(true);
    host.ClearTraces();
  }

  // The reports queued since the last call, each as its 12 bytes.
  std::vector<Bytes> TakeQueued() {
    std::vector<Bytes> out;
    const std::int32_t end = dlg.m_nOutWrite.load();
    for (std::int32_t i = dlg.m_nOutRead.load(); i != end; i = (i + 1) % kOutRingSlots) {
      const std::uint8_t* slot = dlg.m_ppOutRing[i].get();
      out.emplace_back(slot, slot + 12);
    }
    dlg.m_nOutRead = end;
    return out;
  }

  void Tick() { dlg.OnTimer(kTimerPoll); }
  // One live report taken in by a tick, outside any settle time.
  void Live(std::uint8_t buttons, bool handbrakeMode, std::uint8_t lever = 128, std::uint8_t code = 67) {
    dlg.m_dwIntensityChangeTime = host.timeGetTime() - 100000;
    PushReport(DialogFixture::Live(buttons, handbrakeMode ? 0x00 : 0x04, lever, code));
    Tick();
  }
  void UseB699() { dlg.m_wBootPID = kBootPidB699; }
};
