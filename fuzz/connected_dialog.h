#pragma once
// The tool's dialog on the headless back end, counting as connected to a unit without one: a
// stand-in device object is held and the rings are sized as a connection to a unit with these
// report lengths sizes them. No write thread sends the output ring: every sleep of the
// user-interface thread (one follows each queued report) takes what was queued into `sent`, as
// a write thread that keeps up would, so the ring never fills.
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "app/zelvane_dlg.h"
#include "platform/headless/headless_host.h"

class ConnectedDialog {
 public:
  explicit ConnectedDialog(std::uint16_t inputLength, platform::HeadlessOptions options = {})
      : host(options) {
    host.SetSleepHook([this](unsigned) { TakeQueued(); });
    dlg.Create(host);
    host.KillTimer(kTimerConnectionCheck);  // there is no unit to find: keep the connection as set here
    dlg.m_hidCaps = {inputLength, kOutputLength};
    for (int i = 0; i < kInRingSlots; ++i) dlg.m_ppInRing[i] = std::make_unique<std::uint8_t[]>(inputLength);
    for (int i = 0; i < kOutRingSlots; ++i) dlg.m_ppOutRing[i] = std::make_unique<std::uint8_t[]>(kOutputLength);
    dlg.m_pDevice = std::make_unique<StandInDevice>();
    dlg.m_bDeviceFound = true;
    dlg.EnableDeviceControls(true);
  }

  // Stores one report as the read thread does: zero-filled slot, at most the slot's length of
  // the report, then the index. False when the ring is full.
  bool Push(std::span<const std::uint8_t> report) {
    const std::int32_t w = dlg.m_nInWrite.load();
    const std::int32_t next = (w + 1) % kInRingSlots;
    if (next == dlg.m_nInRead.load()) return false;
    const std::size_t length = dlg.m_hidCaps.InputReportByteLength;
    std::uint8_t* slot = dlg.m_ppInRing[w].get();
    std::memset(slot, 0, length);
    std::memcpy(slot, report.data(), std::min(report.size(), length));
    dlg.m_nInWrite.store(next);
    return true;
  }

  void TakeQueued() {
    const std::int32_t end = dlg.m_nOutWrite.load();
    for (std::int32_t i = dlg.m_nOutRead.load(); i != end; i = (i + 1) % kOutRingSlots) {
      const std::uint8_t* slot = dlg.m_ppOutRing[i].get();
      sent.emplace_back(slot, slot + kOutputLength);
    }
    dlg.m_nOutRead.store(end);
  }

  static constexpr std::uint16_t kOutputLength = 12;
  platform::HeadlessHost host;
  CZelvaneDlg dlg;
  std::vector<std::vector<std::uint8_t>> sent;  // output reports, in the order they were queued

 private:
  class StandInDevice : public platform::InputDevice {
   public:
    bool GetVidPid(std::uint32_t&) const override { return false; }
    bool GetPath(std::wstring&) const override { return false; }
  };
};
