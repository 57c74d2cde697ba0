#pragma once
// Whole runs against a virtual unit through the real transport: the operator's moves (sweeps,
// presses, strokes, NEXT / SAVE) as helpers, and the memory a run leaves in the unit.
#include <gtest/gtest.h>

#include "tests/support/unit_fixture.h"

class WholeRunFixture : public UnitFixture {
 protected:
  void SetUp() override {
    vunit::UnitOptions options = Options("unit1");
    options.preset = preset;
    unit = &AddUnit(options);
    before = unit->NonVolatile();
    Start();
    ASSERT_TRUE(dlg->m_bDeviceFound);
    host.RunFor(2500);  // past the post-connect reads and the capture reset that follows them
  }

  // One live report from the unit, taken in by the next poll tick.
  void Frame() {
    EmitLive(*unit);
    host.RunFor(30);
  }
  void Lever(double travel) {
    unit->SetLever(travel);
    Frame();
  }
  // The operator sweeps the lever end to end until a whole sweep passes without the tool
  // lowering the intensity; each step-down mutes the capture for a while first.
  void CaptureWholeTravel() {
    for (int round = 0; round < 20; ++round) {
      const int intensity = dlg->m_nIntensity;
      host.RunFor(1400);
      for (double t : {0.0, 0.25, 0.5, 0.75, 1.0, 0.75, 0.5, 0.25, 0.0}) Lever(t);
      if (dlg->m_nIntensity == intensity) return;
    }
    FAIL() << "the intensity never settled";
  }
  void PressCycles(vunit::Button button, int n) {
    for (int i = 0; i < n; ++i) {
      unit->SetButton(button, true);
      Frame();
      unit->SetButton(button, false);
      Frame();
    }
  }
  // In the sequential test: "-" pressed and released twice, then held while "+" is pressed.
  void PressPlusOutOfTurn() {
    PressCycles(vunit::Button::Minus, 2);
    unit->SetButton(vunit::Button::Minus, true);
    Frame();
    unit->SetButton(vunit::Button::Plus, true);
    Frame();
  }
  // Full strokes of the handbrake, in small steps so that no window of the axis test is skipped;
  // each stroke passes the trigger, where the unit presses "(!)" by itself.
  void HandbrakeStrokes(int n) {
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k <= 16; ++k) Lever(k / 16.0);
      for (int k = 15; k >= 0; --k) Lever(k / 16.0);
    }
  }
  void SwitchMode(bool handbrake) {
    unit->SetHandbrakeMode(handbrake);
    host.RunFor(1400);  // the step just entered set the intensity: its reports wait for the sensor
    Lever(vunit::FirmwareModel::RestTravel(handbrake));
  }

  struct Saved {
    std::uint8_t gainCode, up, down, rest, trigger, end;
  };
  Saved NextSave() {
    const Saved saved{dlg->m_byGainCode,   dlg->m_byUpPos,      dlg->m_byDownPos,
                      dlg->m_byTopRestPos, dlg->m_byTriggerPos, dlg->m_byEndPos};
    EXPECT_TRUE(host.Click(IDC_NEXT_SAVE));
    return saved;
  }

  void CalibrateSequential(Saved& saved) {
    ASSERT_TRUE(host.GetCheck(IDC_STEP_CALIB_SEQUENTIAL) == platform::BST_CHECKED);
    CaptureWholeTravel();
    Lever(0.5);
    ASSERT_TRUE(host.IsWindowEnabled(IDC_NEXT_SAVE));
    ASSERT_LT(dlg->m_nIntensity, 44) << "the sweep stepped the intensity down";
    saved = NextSave();
    EXPECT_GT(saved.up, saved.down);
    ASSERT_EQ(host.GetCheck(IDC_STEP_TEST_SEQUENTIAL), platform::BST_CHECKED);
  }
  void CalibrateAndTestHandbrake(Saved& saved) {
    SwitchMode(true);
    ASSERT_EQ(host.GetWindowText(IDC_SWITCH_PROMPT), L"");
    CaptureWholeTravel();
    Lever(0.0);  // released: the rest position follows the lever
    saved = NextSave();
    EXPECT_GT(saved.rest, saved.trigger);
    EXPECT_GT(saved.trigger, saved.end);
    ASSERT_EQ(host.GetCheck(IDC_STEP_TEST_HANDBRAKE), platform::BST_CHECKED);
    HandbrakeStrokes(5);
  }

  vunit::NonVolatileMemory Expected(std::uint8_t flags, const Saved& seq, const Saved& hb) const {
    vunit::NonVolatileMemory nv = before;
    auto at = [&nv](int address) -> std::uint8_t& { return nv[static_cast<std::size_t>(address - 0x8000)]; };
    at(0x8007) = flags;
    at(0x8069) = 0x3F;
    at(0x806A) = seq.gainCode;
    at(0x807E) = seq.up;
    at(0x807F) = seq.down;
    at(0x8071) = 0x3F;
    at(0x8074) = hb.gainCode;
    const int relative = (hb.trigger - hb.end) * 255 / (hb.rest - hb.end);
    const std::array<std::uint8_t, 8> record{0x01, 0x00, hb.rest, static_cast<std::uint8_t>(relative), hb.end, 0, 0, 0};
    std::copy(record.begin(), record.end(), nv.begin() + 0x76);
    return nv;
  }

  std::string preset;  // the unit's memory at the start (vunit's presets); empty: erased
  vunit::VirtualUnit* unit = nullptr;
  vunit::NonVolatileMemory before{};
};
