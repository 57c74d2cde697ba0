// The numbered steps: which are shown, enabled and how they are numbered.
#include "workflow/step_layout.h"

#include "app/zelvane_dlg.h"

namespace {
// Holds one table for each step layout and puts the one chosen at build time onto the dialog.
// ApplyStepLayout passes kStepLayoutInForce to StepLayoutFor, then walks the rows to show or hide,
// enable and caption each step radio. The step numbers are plain text inside the captions, so
// hiding or showing a row means renumbering the rows after it by hand.
constexpr StepLayout kFullLayout{{
    {IDC_STEP_SET_SERIAL, 1, 1, L"1- Set Serial Number"},
    {IDC_STEP_CALIB_SEQUENTIAL, 1, 1, L"2- Calibrate Sequential"},
    {IDC_STEP_TEST_SEQUENTIAL, 1, 1, L"3- Test Sequential"},
    {IDC_STEP_CALIB_HANDBRAKE, 1, 1, L"4- Calibrate Handbrake"},
    {IDC_STEP_TEST_HANDBRAKE, 1, 1, L"5- Test Handbrake"},
}};
// The serial row is shown but disabled, so it can be seen and not chosen. Hidden rows carry no
// number, which leaves the visible ones counting 1, 2, 3.
constexpr StepLayout kCheckAndTestLayout{{
    {IDC_STEP_SET_SERIAL, 1, 0, L"1- Check Serial Number"},
    {IDC_STEP_CALIB_SEQUENTIAL, 0, 0, L"   Calibrate Sequential"},
    {IDC_STEP_TEST_SEQUENTIAL, 1, 1, L"2- Test Sequential"},
    {IDC_STEP_CALIB_HANDBRAKE, 0, 0, L"   Calibrate Handbrake"},
    {IDC_STEP_TEST_HANDBRAKE, 1, 1, L"3- Test Handbrake"},
}};
constexpr StepLayout kCalibrationLayout{{
    {IDC_STEP_SET_SERIAL, 0, 0, L"1- Check Serial Number"},
    {IDC_STEP_CALIB_SEQUENTIAL, 1, 1, L"1- Calibrate Sequential"},
    {IDC_STEP_TEST_SEQUENTIAL, 1, 1, L"2- Test Sequential"},
    {IDC_STEP_CALIB_HANDBRAKE, 1, 1, L"3- Calibrate Handbrake"},
    {IDC_STEP_TEST_HANDBRAKE, 1, 1, L"4- Test Handbrake"},
}};
}  // namespace

const StepLayout& StepLayoutFor(StepLayoutId id) {
  switch (id) {
    case StepLayoutId::Full:
      return kFullLayout;
    case StepLayoutId::CheckAndTest:
      return kCheckAndTestLayout;
    // Breaks to the return after the switch, so a value outside the enum also gets the calibration
    // layout.
    case StepLayoutId::Calibration:
      break;
  }
  return kCalibrationLayout;
}

const char* StepLayoutName(StepLayoutId id) {
  switch (id) {
    case StepLayoutId::Full:
      return "full";
    case StepLayoutId::CheckAndTest:
      return "check-and-test";
    case StepLayoutId::Calibration:
      break;
  }
  return "calibration";
}

void CZelvaneDlg::ApplyStepLayout() {
  for (const StepRow& row : StepLayoutFor(kStepLayoutInForce)) {
    ShowWindow(row.radio, row.visible != 0);
    EnableWindow(row.radio, row.enabled != 0);
    SetDlgItemText(row.radio, row.label);
  }
}
