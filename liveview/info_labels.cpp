// The seven calibration lines beside the graph.
#include "liveview/info_labels.h"

#include "app/zelvane_dlg.h"
#include "protocol/intensity.h"

using platform::FormatW;

// The test percent > 0 doubles as the lookup's success check, so a result of zero or below reads
// "n/a" instead of "0.0 %".
std::wstring GainText(int code, bool b699) {
  if (b699) return FormatW(L"Gain: %d", code);
  const double percent = intensity::GainPercentFromCode(code);
  return percent > 0 ? FormatW(L"Gain: %.1f %%", percent) : L"Gain: n/a";
}

// Takes the same branches as GainText but starts with a space, because InfoLineText appends it
// directly: live 7 and stored 5 on the b699 board give "Gain: 7 [5]".
std::wstring GainBracket(int code, bool b699) {
  if (b699) return FormatW(L" [%d]", code);
  const double percent = intensity::GainPercentFromCode(code);
  return percent > 0 ? FormatW(L" [%.1f %%]", percent) : L" [n/a]";
}

// Row order matters: UpdateInfoLabels compares row i with entry i of m_shownInfoLines. Position
// rows pass false for b699, since their text doesn't depend on the board.
std::array<InfoLine, 7> InfoLines(const LabelValues& v) {
  const bool hb = v.handbrakeActive, seq = v.sequentialActive;
  return {{
      {IDC_LABEL_HB_REST, hb, v.rest, v.devRest, false},
      {IDC_LABEL_HB_TRIGGER, hb, v.trigger, v.devTrigger, false},
      {IDC_LABEL_HB_END, hb, v.end, v.devEnd, false},
      {IDC_LABEL_SEQ_UP, seq, v.up, v.devUp, false},
      {IDC_LABEL_SEQ_DOWN, seq, v.down, v.devDown, false},
      {IDC_LABEL_SEQ_GAIN, seq, v.seqGain, v.devSeqGain, v.b699},
      {IDC_LABEL_HB_GAIN, hb, v.hbGain, v.devHbGain, v.b699},
  }};
}

std::wstring InfoLineText(const InfoLine& l) {
  const auto position = [&l](const wchar_t* name) {
    // An inactive line hides only the live half: live 12 and stored 10 give "End: 12 [10]" when
    // active, "End: --- [10]" when not. The names are wide strings, hence %ls.
    return (l.active ? FormatW(L"%ls: %d", name, l.live) : FormatW(L"%ls: ---", name)) + FormatW(L" [%d]", l.stored);
  };
  switch (l.id) {
    case IDC_LABEL_HB_REST:
      return position(L"Top(rest)");
    case IDC_LABEL_HB_TRIGGER:
      return position(L"(!) / Button 3");
    case IDC_LABEL_HB_END:
      return position(L"End");
    case IDC_LABEL_SEQ_UP:
      return position(L"- / Button 1");
    case IDC_LABEL_SEQ_DOWN:
      return position(L"+ / Button 2");
    default:  // the two gains
      return (l.active ? GainText(l.live, l.b699) : L"Gain: ---") + GainBracket(l.stored, l.b699);
  }
}

std::array<std::pair<int, std::wstring>, 7> InfoLabelTexts(const LabelValues& v) {
  std::array<std::pair<int, std::wstring>, 7> texts;
  const auto lines = InfoLines(v);
  for (std::size_t i = 0; i < lines.size(); ++i) texts[i] = {lines[i].id, InfoLineText(lines[i])};
  return texts;
}

void CZelvaneDlg::UpdateInfoLabels(const FrameFlags& frame) {
  if (!m_bDeviceFound) {
    ResetInfoLabels();
    return;
  }
  // Filled by position, so the order must match LabelValues: captured values first, then the
  // stored ones. The fields are nearly all int, so two swapped entries would still compile.
  const LabelValues v{
      IsChecked(IDC_CHECK_HANDBRAKE) && frame.bCalibInProgress,
      IsChecked(IDC_CHECK_SEQUENTIAL) && frame.bCalibInProgress,
      IsVariantB699(),
      m_byTopRestPos,
      m_byTriggerPos,
      m_byEndPos,
      m_byUpPos,
      m_byDownPos,
      m_bySeqGainCode,
      m_byHbGainCode,
      m_byDevTopRestPos,
      m_byDevTriggerPos,
      m_byDevEndPos,
      m_byDevUpPos,
      m_byDevDownPos,
      m_byDevSeqGainCode,
      m_byDevHbGainCode,
  };
  const auto lines = InfoLines(v);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Compares inputs, which saves formatting the text and reading the label back. A live value
    // that changes on an inactive line still gets past this test, but its text stays the same and
    // SetLabelText then skips the write.
    if (m_shownInfoLines[i] == lines[i]) continue;
    SetLabelText(lines[i].id, InfoLineText(lines[i]));
    m_shownInfoLines[i] = lines[i];
  }
  // Re-arms ResetInfoLabels, so the next frame without a device writes the dashes again.
  m_bInfoLabelsReset = false;
}

void CZelvaneDlg::ResetInfoLabels() {
  if (m_bInfoLabelsReset) return;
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
  // Forgetting the shown lines makes the next update rewrite them. Otherwise a device returning
  // with the same values would compare equal and the labels would keep their dashes.
  m_shownInfoLines = {};
  m_bInfoLabelsReset = true;
}

void CZelvaneDlg::SetLabelText(int id, const std::wstring& text) {
  // Unchanged labels are not rewritten, so they do not repaint at every frame.
  std::wstring current = GetDlgItemText(id);
  if (current.size() > 259) current.resize(259);
  if (current != text) SetDlgItemText(id, text);
}
