// NEXT / SAVE: the calibration captured in a calibrate step goes into the unit, the production
// flags record it, and the matching test step follows. The result of a run shows here too.
#include <array>

#include "app/zelvane_dlg.h"
#include "protocol/memory_map.h"

namespace {
constexpr std::array<std::uint8_t, 1> kSavedMarker{memmap::kSavedMarker};
}  // namespace

bool CZelvaneDlg::NothingCaptured() const {
  // Reset by timer 8 the range is inverted; cleared after a connection everything is 0 and no
  // intensity code has been seen.
  return m_byAxisMin > m_byAxisMax || (m_byAxisMin == 0 && m_byAxisMax == 0 && m_byGainCode == 0);
}

void CZelvaneDlg::OnNextSave() {
  const bool sequential = IsChecked(IDC_STEP_CALIB_SEQUENTIAL);
  const bool handbrake = !sequential && IsChecked(IDC_STEP_CALIB_HANDBRAKE);
  if (!sequential && !handbrake) return;
  if (NothingCaptured()) {
    // Saving now would write zeros over the calibration the unit holds.
    OutputDebugStringW(L"NEXT / SAVE: nothing captured yet, nothing written\n");
    return;
  }
  BeginRecordedSave(handbrake);
  const std::array<std::uint8_t, 1> gainCode{m_byGainCode};
  const bool b699 = IsVariantB699();
  if (sequential) {
    WriteMemory(memmap::SequentialCodeAddress(b699), 1, gainCode);
    WriteMemory(memmap::kSequentialSaved, 1, kSavedMarker);
    const std::array<std::uint8_t, 2> thresholds{m_byUpPos, m_byDownPos};
    WriteMemory(memmap::kSequentialThresholds, 2, thresholds);
    Sleep(100);
    m_dwCalibWrittenTime = timeGetTime();
    RecordSaveInFlags(flags::kSequentialSave);
    EndRecordedSave();
    OnStepTestSequential();
  } else {
    WriteMemory(memmap::HandbrakeCodeAddress(b699), 1, gainCode);
    WriteMemory(memmap::kHandbrakeSaved, 1, kSavedMarker);
    WriteHandbrakeRecord();
    RecordSaveInFlags(flags::kHandbrakeSave);
    EndRecordedSave();
    OnStepTestHandbrake();
  }
  FinishCalibration();  // after the test step's own commands
}

void CZelvaneDlg::RecordSaveInFlags(std::uint8_t saveFlags) {
  const auto updated = static_cast<std::uint8_t>(m_byProductionFlags | saveFlags);
  if (updated == m_byProductionFlags) return;
  WriteProductionFlags(updated);
  Sleep(100);
  ReadSerialNumber();
}

void CZelvaneDlg::ShowTestResult(bool passed) {
  UncheckStepRadios();
  EnableWindow(IDC_NEXT_SAVE, false);
  m_nSwitchTo = kPromptUnset;  // the next prompt request rewrites the prompt
  if (passed && (m_byProductionFlags & flags::kAnyUntested) != 0) {
    // A calibration was saved and its test not passed since: the unit is not done.
    ShowWindow(IDC_BITMAP_OK, false);
    ShowWindow(IDC_BITMAP_FAIL, false);
    ShowWindow(IDC_SWITCH_PROMPT, true);
    m_nResult = kResultNone;
    SetDlgItemText(IDC_SWITCH_PROMPT, L"Incomplete!");
  } else if (passed) {
    m_nResult = kResultOk;
    ShowWindow(IDC_BITMAP_OK, true);
    ShowWindow(IDC_BITMAP_FAIL, false);
    ShowWindow(IDC_SWITCH_PROMPT, false);
  } else {
    m_nResult = kResultFail;
    ShowWindow(IDC_BITMAP_FAIL, true);
    ShowWindow(IDC_BITMAP_OK, false);
    ShowWindow(IDC_SWITCH_PROMPT, false);
  }
}
