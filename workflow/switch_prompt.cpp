// The blinking prompt that asks the operator to move the unit's mode switch.
#include "app/zelvane_dlg.h"

void CZelvaneDlg::SetSwitchPrompt(int state) {
  // The poll asks with every live report; only a change rewrites the prompt.
  if (state == m_nSwitchTo) return;
  m_nSwitchTo = state;
  switch (state) {
    case kPromptToSequential:
      SetDlgItemText(IDC_SWITCH_PROMPT, L"SWITCH TO\r\nSEQUENTIAL");
      break;
    case kPromptToHandbrake:
      SetDlgItemText(IDC_SWITCH_PROMPT, L"SWITCH TO\r\nHANDBRAKE");
      break;
    default:
      SetDlgItemText(IDC_SWITCH_PROMPT, L"");
      break;
  }
  const bool calibrating = IsChecked(IDC_STEP_CALIB_SEQUENTIAL) || IsChecked(IDC_STEP_CALIB_HANDBRAKE);
  EnableWindow(IDC_NEXT_SAVE, state == kPromptNone && calibrating);
}

void CZelvaneDlg::OnBlinkTimer() {
  if (m_nResult == kResultNone) ShowWindow(IDC_SWITCH_PROMPT, (m_nBlinkCount % 2) != 0);
  ++m_nBlinkCount;
}
