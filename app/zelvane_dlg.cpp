#include "app/zelvane_dlg.h"

#include <cwctype>

#include "platform/dialog_template.h"
#include "record/recorder.h"

using namespace platform;

const wchar_t* const kWindowTitle = L"Quenmar Handbrake Calibration Tool - v1.12 (Dec. 10, 2018)";

CZelvaneDlg::CZelvaneDlg() : CDialogEx(IDD_ZELVANE_DIALOG) {
  m_hIcon = IDR_MAINFRAME;
  m_nSwitchTo = kPromptUnset;  // so that the first prompt request takes effect
  delayIntensityChange = 600;
}

CZelvaneDlg::~CZelvaneDlg() {
  // A dialog torn down without a close request (a test, an aborted start) must not leave threads
  // running on its rings.
  StopTransport();
  if (m_pRecorder) m_pRecorder->SetProblemListener(nullptr);
}

bool CZelvaneDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);
  m_dwCalibWrittenTime = 0;
  SetWindowText(kWindowTitle);
  // The dialog background theming of the original platform has no counterpart here: the window
  // system draws the dialog's own background.
  ResetInfoLabels();
  InitAccessibility();
  AllocateRings();
  EnableWindow(IDC_CHECK_HANDBRAKE, false);
  EnableWindow(IDC_CHECK_SEQUENTIAL, false);
  timeBeginPeriod(1);
  SetSwitchPrompt(kPromptNone);
  m_szDevicePath.clear();
  m_pDirectInput = Host().DirectInput8Create();
  if (!m_pDirectInput) OutputDebugStringW(L"Device directory unavailable: no unit can be found\n");
  m_bDeviceFound = false;
  m_nDragMarker = -1;
  m_nHoverMarker = 0;
  ListenForRecordProblems();
  CheckDeviceConnection();
  SetTimer(kTimerConnectionCheck, 500);
  SetTimer(kTimerPoll, 30);
  SetTimer(kTimerBlink, 600);
  return true;
}

bool CZelvaneDlg::PreTranslateMessage(const Msg& msg) {
  if (msg.message == WM_KEYDOWN) {
    if (msg.wParam == VK_ESCAPE) {
      // Handed on to the focused control as an ordinary key: the dialog's own keyboard handling
      // would cancel, and the window closes only on a close request.
      return true;
    }
    if (msg.wParam == VK_RETURN) {
      if (msg.focusId == IDC_SERIAL_EDIT && IsWindowEnabled(IDC_SERIAL_EDIT)) {
        std::wstring text = GetDlgItemText(IDC_SERIAL_EDIT).substr(0, 259);
        for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
        if (ValidateSerialNumber(text)) SetFocus(kDialogId);
      }
      return true;  // Enter never presses a button nor closes the window
    }
  }
  return CDialogEx::PreTranslateMessage(msg);
}

void CZelvaneDlg::OnTimer(UINT_PTR id) {
  switch (id) {
    case kTimerPoll:
      PollTick();
      break;
    case kTimerConnectionCheck:
      KillTimer(kTimerConnectionCheck);
      CheckDeviceConnection();
      break;
    case kTimerSerialTimeout:
      OnSerialNumberTimeout();
      break;
    case kTimerBlink:
      OnBlinkTimer();
      break;
    case kTimerPostConnect:
      OnPostConnectTimer();
      break;
    case kTimerCaptureReset:
      OnCaptureResetTimer();
      break;
    case kTimerSerialReadBack:
      OnSerialReadBackTimer();
      break;
    default:
      break;
  }
}

void CZelvaneDlg::OnPaint() {
  // Minimised, the window system shows the icon itself; there is nothing of ours to draw.
  if (IsIconic()) return;
  DrawLiveView();
}

bool CZelvaneDlg::OnDeviceChange(unsigned, std::uintptr_t) {
  // A burst of notifications yields one check, 500 ms after the last of them.
  KillTimer(kTimerConnectionCheck);
  SetTimer(kTimerConnectionCheck, 500);
  return true;
}

void CZelvaneDlg::OnClose() {
  RecordRunEnds(record::EndReason::WindowClosed);
  TellUnwrittenRecord();
  StopTransport();  // returns once both transport threads have ended
  m_pDevice.reset();
  FreeRings();
  m_pDirectInput.reset();
  CDialogEx::OnClose();
}

void CZelvaneDlg::OnCommand(int controlId) {
  switch (controlId) {
    case IDC_STEP_SET_SERIAL:
      OnStepSetSerialNumber();
      break;
    case IDC_STEP_CALIB_HANDBRAKE:
      OnStepCalibrateHandbrake();
      break;
    case IDC_STEP_CALIB_SEQUENTIAL:
      OnStepCalibrateSequential();
      break;
    case IDC_NEXT_SAVE:
      OnNextSave();
      break;
    case IDC_STEP_TEST_SEQUENTIAL:
      OnStepTestSequential();
      break;
    case IDC_STEP_TEST_HANDBRAKE:
      OnStepTestHandbrake();
      break;
    default:
      break;
  }
}

bool CZelvaneDlg::IsChecked(int id) { return SendDlgItemMessage(id, BM_GETCHECK) == BST_CHECKED; }
