// The seven calibration lines beside the graph.
#include "liveview/info_labels.h"

#include "app/zelvane_dlg.h"
#include "protocol/intensity.h"

using platform::FormatW;

std::wstring GainText(int code, bool b699) {
  if (b699) return FormatW(L"Gain: %d", code);
  const double percent = intensity::GainPercentFromCode(code);
  return percent > 0 ? FormatW(L"Gain: %.1f %%", percent) : L"Gain: n/a";
}

std::wstring GainBracket(int code, bool b699) {
  if (b699) return FormatW(L" [%d]", code);
  const double percent = intensity::GainPercentFromCode(code);
  return percent > 0 ? FormatW(L" [%.1f %%]", percent) : L" [n/a]";
}

std::array<std::pair<int, std::wstring>, 7> InfoLabelTexts(const LabelValues& v) {
  const auto line = [](bool active, const wchar_t* name, int live, int stored) {
    return (active ? FormatW(L"%ls: %d", name, live) : FormatW(L"%ls: ---", name)) + FormatW(L" [%d]", stored);
  };
  const bool hb = v.handbrakeActive, seq = v.sequentialActive;
  return {{
      {IDC_LABEL_HB_REST, line(hb, L"Top(rest)", v.rest, v.devRest)},
      {IDC_LABEL_HB_TRIGGER, line(hb, L"(!) / Button 3", v.trigger, v.devTrigger)},
      {IDC_LABEL_HB_END, line(hb, L"End", v.end, v.devEnd)},
      {IDC_LABEL_SEQ_UP, line(seq, L"- / Button 1", v.up, v.devUp)},
      {IDC_LABEL_SEQ_DOWN, line(seq, L"+ / Button 2", v.down, v.devDown)},
      {IDC_LABEL_SEQ_GAIN, (seq ? GainText(v.seqGain, v.b699) : L"Gain: ---") + GainBracket(v.devSeqGain, v.b699)},
      {IDC_LABEL_HB_GAIN, (hb ? GainText(v.hbGain, v.b699) : L"Gain: ---") + GainBracket(v.devHbGain, v.b699)},
  }};
}

void CZelvaneDlg::UpdateInfoLabels(const FrameFlags& frame) {
  if (!m_bDeviceFound) {
    ResetInfoLabels();
    return;
  }
  const LabelValues v{
      IsChecked(IDC_CHECK_HANDBRAKE) && frame.bCalibInProgress,
      IsChecked(IDC_CHECK_SEQUENTIAL) && frame.bCalibInProgress,
      IsVariantB699(),
      m_byTopRestPos, m_byTriggerPos, m_byEndPos, m_byUpPos, m_byDownPos, m_bySeqGainCode, m_byHbGainCode,
      m_byDevTopRestPos, m_byDevTriggerPos, m_byDevEndPos, m_byDevUpPos, m_byDevDownPos, m_byDevSeqGainCode,
      m_byDevHbGainCode,
  };
  for (const auto& [id, text] : InfoLabelTexts(v)) SetLabelText(id, text);
}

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
