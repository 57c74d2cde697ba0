// What every frame of the live view evaluates before it draws: whether a calibration or a test
// is in progress, the handbrake positions that follow the capture, the axis test and the button
// test, and the end of a test.
#include "app/zelvane_dlg.h"
#include "liveview/capture_rules.h"
#include "protocol/intensity.h"
#include "protocol/memory_map.h"

// The step flags hold only while no prompt is pending in m_nSwitchTo.
FrameFlags CZelvaneDlg::ComputeFrameFlags() {
  FrameFlags f;
  f.calibrationStep =
      m_nSwitchTo == kPromptNone && (IsChecked(IDC_STEP_CALIB_HANDBRAKE) || IsChecked(IDC_STEP_CALIB_SEQUENTIAL));
  f.testStep =
      m_nSwitchTo == kPromptNone && (IsChecked(IDC_STEP_TEST_SEQUENTIAL) || IsChecked(IDC_STEP_TEST_HANDBRAKE));
  // StepDownIntensity sets m_dwIntensityChangeTime 750 ms ahead of the clock, so the change time
  // can still lie in the future here.
  const bool settling = intensity::CaptureSettling(timeGetTime(), m_dwIntensityChangeTime, delayIntensityChange);
  if (settling) OutputDebugStringW(L"bCalibInProgress = false... due to delayIntensityChange!\n");
  // calibrationStep stays true while the sensor settles; only bCalibInProgress drops, and
  // DescribeGraph then leaves out the captured range.
  f.bCalibInProgress = f.calibrationStep && !settling;
  f.handbrakeView = IsChecked(IDC_CHECK_HANDBRAKE);
  f.sequentialView = IsChecked(IDC_CHECK_SEQUENTIAL);
  return f;
}

// Leaves the markers alone while fine-tuning is checked. OnLButtonDown checks that box when a drag
// begins; without this test the captured range would overwrite the dragged position.
void CZelvaneDlg::UpdateHandbrakePosition(int marker) {
  if (!IsChecked(IDC_STEP_CALIB_HANDBRAKE) || IsChecked(IDC_FINE_TUNE)) return;
  switch (marker) {
    case kMarkerTrigger:
      // A range of 40 to 200 puts the trigger at 40 + 160 / 4 = 80 and the end at 42.
      m_byTriggerPos = capture::TriggerPosition(m_byAxisMin, m_byAxisMax);
      break;
    case kMarkerEnd:
      m_byEndPos = capture::EndPosition(m_byAxisMin);
      break;
    case kMarkerRest:
      m_byTopRestPos = capture::RestPosition(m_byAxis);
      break;
    default:
      break;
  }
}

// Once the step reaches 40 no lever position lowers it, so the buttons may be finished afterwards.
void CZelvaneDlg::UpdateAxisTest() { m_nAxisTestStep = capture::NextAxisTestStep(m_nAxisTestStep, m_byAxis); }

void CZelvaneDlg::RunButtonTest(int i) {
  capture::TestKind kind = capture::TestKind::None;
  if (IsChecked(IDC_STEP_TEST_SEQUENTIAL)) {
    kind = capture::TestKind::Sequential;
  } else if (IsChecked(IDC_STEP_TEST_HANDBRAKE)) {
    kind = capture::TestKind::Handbrake;
  }
  capture::ButtonTest t{m_nTestButton, m_nTestCount, m_nTestFailMask, m_nTestPassMask};
  const capture::ButtonTestOutcome outcome =
      capture::StepButtonTest(t, i, m_abyButton[static_cast<std::size_t>(i)] != 0, kind, m_nAxisTestStep);
  // Stored before the outcome is handled, so that this copy cannot overwrite what a handler
  // changes in these members.
  m_nTestButton = t.button;
  m_nTestCount = t.count;
  m_nTestFailMask = t.failMask;
  m_nTestPassMask = t.passMask;

  switch (outcome) {
    case capture::ButtonTestOutcome::Failed:
      ShowTestResult(false);
      break;
    case capture::ButtonTestOutcome::SequentialPassed:
      // Clears one bit and keeps the other flags. A sequential pass leads on to the handbrake
      // calibration instead of showing a result.
      WriteProductionFlags(static_cast<std::uint8_t>(m_byProductionFlags & ~flags::kSequentialUntested));
      OnStepCalibrateHandbrake();
      break;
    case capture::ButtonTestOutcome::HandbrakePassed:
      WriteProductionFlags(static_cast<std::uint8_t>(m_byProductionFlags & ~flags::kHandbrakeUntested));
      ShowTestResult(true);
      break;
    case capture::ButtonTestOutcome::None:
      break;
  }
  // Runs for every outcome, None included, and gets the state as the step left it.
  RecordTestOutcome(kind, outcome, i, t);
}
