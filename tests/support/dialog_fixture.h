#pragma once
// A dialog on the headless back end, with helpers to put input reports into its ring without a
// unit (the ring is sized as a connection would size it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "app/zelvane_dlg.h"
#include "platform/headless/headless_host.h"

class DialogFixture : public ::testing::Test {
 protected:
  explicit DialogFixture(platform::HeadlessOptions options = {}) : host(options) {}

  void Start() { dlg.Create(host); }

  // Sizes every slot as a connection to a unit with these report lengths would.
  void SizeRings(std::uint16_t inputLength, std::uint16_t outputLength = 12) {
    dlg.m_hidCaps = {inputLength, outputLength};
    for (int i = 0; i < kInRingSlots; ++i) dlg.m_ppInRing[i] = std::make_unique<std::uint8_t[]>(inputLength);
    for (int i = 0; i < kOutRingSlots; ++i) dlg.m_ppOutRing[i] = std::make_unique<std::uint8_t[]>(outputLength);
  }

  // Stores one report as the read thread would: zero-filled slot, then the bytes, then the index.
  void PushReport(std::initializer_list<std::uint8_t> bytes) { PushReport(std::vector<std::uint8_t>(bytes)); }
  void PushReport(const std::vector<std::uint8_t>& bytes) {
    const std::int32_t w = dlg.m_nInWrite.load();
    std::uint8_t* slot = dlg.m_ppInRing[w].get();
    std::memset(slot, 0, dlg.m_hidCaps.InputReportByteLength);
    std::memcpy(slot, bytes.data(), std::min<std::size_t>(bytes.size(), dlg.m_hidCaps.InputReportByteLength));
    dlg.m_nInWrite.store((w + 1) % kInRingSlots);
  }

  // A live report: buttons, status, the newest lever sample (all four samples the same) and the
  // intensity code.
  static std::vector<std::uint8_t> Live(std::uint8_t buttons, std::uint8_t status, std::uint8_t lever = 0,
                                        std::uint8_t code = 0) {
    return {1, buttons, status, 0, lever, 0, lever, 0, lever, 0, lever, code};
  }
  static std::vector<std::uint8_t> Reply(std::uint8_t tagLow, std::uint8_t tagHigh,
                                         std::initializer_list<std::uint8_t> data = {}) {
    std::vector<std::uint8_t> r{2, 8, tagLow, tagHigh, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(data.begin(), data.end(), r.begin() + 4);
    return r;
  }

  bool Checked(int id) const { return host.GetCheck(id) == platform::BST_CHECKED; }
  void Check(int id, bool on) { host.SetCheck(id, on ? platform::BST_CHECKED : platform::BST_UNCHECKED); }

  platform::HeadlessHost host;
  CZelvaneDlg dlg;
};
