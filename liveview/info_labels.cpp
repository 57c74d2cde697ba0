// The seven calibration lines beside the graph.
#include <array>

#include "app/zelvane_dlg.h"

void CZelvaneDlg::ResetInfoLabels() {
  static constexpr std::array<std::pair<int, const wchar_t*>, 7> kResetTexts{{
      {IDC_LABEL_HB_REST, L"Top(rest): ---"},
      {IDC_LABEL_HB_TRIGGER, L"(!) / Button 3: ---"},
      {IDC_LABEL_HB_END, L"End: ---"},
      {IDC_LABEL_SEQ_UP, L"- / Button 1: ---"},
      {IDC_LABEL_SEQ_DOWN, L"+ / Button 2: ---"},
      {IDC_LABEL_SEQ_GAIN, L"Gain: ---"},
      {IDC_LABEL_HB_GAIN, L"Gain: ---"},
  }};
  for (const auto& [id, text] : kResetTexts) SetLabelText(id, text);
}

void CZelvaneDlg::SetLabelText(int id, const std::wstring& text) {
  // Unchanged labels are not rewritten, so they do not repaint at every frame.
  std::wstring current = GetDlgItemText(id);
  if (current.size() > 259) current.resize(259);
  if (current != text) SetDlgItemText(id, text);
}
