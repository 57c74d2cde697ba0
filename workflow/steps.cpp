// Entering a step: each handler prepares the window and the unit for its step. The checked step
// radio is the current step; there is no other step variable.
#include <array>

#include "app/zelvane_dlg.h"
#include "protocol/intensity.h"

namespace {
// Moves the dialog from step to step: a handler checks its own radio, sets up the controls and
// prompt, sets the unit's calibration mode and reads back its codes and records. EnterStep has to
// run before SetSwitchPrompt, which looks at the checked radio to decide whether NEXT / SAVE is
// enabled. The test handlers are also called straight after a save, so they cannot rely on a click
// having checked the radio.
constexpr std::array<int, 5> kStepRadiosInOrder{IDC_STEP_SET_SERIAL, IDC_STEP_CALIB_SEQUENTIAL,
                                                IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_CALIB_HANDBRAKE,
                                                IDC_STEP_TEST_HANDBRAKE};
}  // namespace

// Sets all five radios explicitly, since a step may be entered from code; an id outside the list
// would leave none checked.
void CZelvaneDlg::EnterStep(int radio) {
  ShowWindow(IDC_BITMAP_OK, false);
  ShowWindow(IDC_BITMAP_FAIL, false);
  ShowWindow(IDC_SWITCH_PROMPT, true);
  for (int id : kStepRadiosInOrder) {
    SendDlgItemMessage(id, platform::BM_SETCHECK, id == radio ? platform::BST_CHECKED : platform::BST_UNCHECKED);
  }
}

void CZelvaneDlg::UncheckStepRadios() {
  for (int id : kStepRadiosInOrder) SendDlgItemMessage(id, platform::BM_SETCHECK, platform::BST_UNCHECKED);
}

void CZelvaneDlg::StartIntensity() {
  m_nIntensity = intensity::StartValue(IsVariantB699());
  SetIntensity(m_nIntensity);
}

void CZelvaneDlg::OnStepSetSerialNumber() {
  EnterStep(IDC_STEP_SET_SERIAL);
  SetCalibrationMode(0);
  EnableWindow(IDC_SERIAL_EDIT, true);
  SetFocus(IDC_SERIAL_EDIT);
  SetSwitchPrompt(kPromptNone);
  ReadIntensityCodes();
  ReadCalibrationRecords();
}

void CZelvaneDlg::OnStepCalibrateSequential() {
  EnterStep(IDC_STEP_CALIB_SEQUENTIAL);
  EnableWindow(IDC_SERIAL_EDIT, false);
  EnableWindow(IDC_FINE_TUNE, true);
  SendDlgItemMessage(IDC_FINE_TUNE, platform::BM_SETCHECK, platform::BST_UNCHECKED);
  StartIntensity();
  Sleep(20);
  SetCalibrationMode(1);
  ReadIntensityCodes();
  ReadCalibrationRecords();
  // Enabled before the prompt call because SetSwitchPrompt returns early on an unchanged state.
  // When the state does change, that call has the last word: kPromptToSequential disables the
  // button again.
  EnableWindow(IDC_NEXT_SAVE, true);
  SetSwitchPrompt(IsChecked(IDC_CHECK_SEQUENTIAL) ? kPromptNone : kPromptToSequential);
}

void CZelvaneDlg::OnStepTestSequential() {
  EnterStep(IDC_STEP_TEST_SEQUENTIAL);
  EnableWindow(IDC_SERIAL_EDIT, false);
  SendDlgItemMessage(IDC_FINE_TUNE, platform::BM_SETCHECK, platform::BST_UNCHECKED);
  EnableWindow(IDC_FINE_TUNE, false);
  SetSwitchPrompt(IsChecked(IDC_CHECK_SEQUENTIAL) ? kPromptNone : kPromptToSequential);
  // Both test steps share these masks and the count, so each clears them on entry; otherwise
  // results of the sequential test would carry over into the handbrake test.
  m_nTestPassMask = 0;
  m_nTestFailMask = 0;
  m_nTestCount = 0;
  m_nTestButton = 0;  // "-" first
  ReadIntensityCodes();
  SetCalibrationMode(0);
  ReadCalibrationRecords();
  EnableWindow(IDC_NEXT_SAVE, false);
}

void CZelvaneDlg::OnStepCalibrateHandbrake() {
  EnterStep(IDC_STEP_CALIB_HANDBRAKE);
  EnableWindow(IDC_SERIAL_EDIT, false);
  EnableWindow(IDC_FINE_TUNE, true);
  SendDlgItemMessage(IDC_FINE_TUNE, platform::BM_SETCHECK, platform::BST_UNCHECKED);
  // Calibration mode is set before the start intensity here, the reverse of the sequential step,
  // and the 20 ms pause precedes the reads instead of the mode change.
  SetCalibrationMode(1);
  StartIntensity();
  Sleep(20);
  ReadIntensityCodes();
  ReadCalibrationRecords();
  EnableWindow(IDC_NEXT_SAVE, true);
  SetSwitchPrompt(IsChecked(IDC_CHECK_HANDBRAKE) ? kPromptNone : kPromptToHandbrake);
}

void CZelvaneDlg::OnStepTestHandbrake() {
  EnterStep(IDC_STEP_TEST_HANDBRAKE);
  EnableWindow(IDC_SERIAL_EDIT, false);
  SendDlgItemMessage(IDC_FINE_TUNE, platform::BM_SETCHECK, platform::BST_UNCHECKED);
  EnableWindow(IDC_FINE_TUNE, false);
  SetSwitchPrompt(IsChecked(IDC_CHECK_HANDBRAKE) ? kPromptNone : kPromptToHandbrake);
  m_nAxisTestStep = 0;
  m_nTestPassMask = 0;
  m_nTestFailMask = 0;
  m_nTestButton = 2;  // "(!)"
  m_nTestCount = 0;
  ReadIntensityCodes();
  SetCalibrationMode(0);
  ReadCalibrationRecords();
  EnableWindow(IDC_NEXT_SAVE, false);
}
