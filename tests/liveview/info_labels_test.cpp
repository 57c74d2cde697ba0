// The seven calibration lines: live values beside the stored ones, gains by board, and a label
// written only when its text changes.
#include <gtest/gtest.h>

#include <map>

#include "liveview/info_labels.h"
#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

// On one board the code selects a percentage from a table with no numeric order (6 is 142.8, 2 is
// 333.4), and a code without an entry gives n/a. On the other the code is the gain itself, so 0 is
// a real value there.
TEST(InfoLabels, GainTexts) {
  struct Case {
    int code;
    bool b699;
    const wchar_t* text;
    const wchar_t* bracket;
  };
  for (const Case& c :
       {Case{67, false, L"Gain: 571.5 %", L" [571.5 %]"}, Case{9, false, L"Gain: 100.0 %", L" [100.0 %]"},
        Case{6, false, L"Gain: 142.8 %", L" [142.8 %]"}, Case{2, false, L"Gain: 333.4 %", L" [333.4 %]"},
        Case{44, false, L"Gain: n/a", L" [n/a]"}, Case{0, false, L"Gain: n/a", L" [n/a]"},
        Case{0, true, L"Gain: 0", L" [0]"}, Case{254, true, L"Gain: 254", L" [254]"}}) {
    EXPECT_EQ(GainText(c.code, c.b699), c.text) << c.code;
    EXPECT_EQ(GainBracket(c.code, c.b699), c.bracket) << c.code;
  }
}

TEST(InfoLabels, LivePartsFollowTheActiveGroupAndBracketsTheUnit) {
  // The live values come first and the stored ones after them in the same order, so live rest 231
  // pairs with stored 228. Gain codes are 9 and 69 live, 9 and 1 stored.
  LabelValues v{true, false, false, 231, 92, 14, 190, 60, 9, 69, 228, 95, 12, 190, 61, 9, 1};
  const auto hb = InfoLabelTexts(v);
  const std::vector<std::pair<int, std::wstring>> want{
      {1012, L"Top(rest): 231 [228]"},    {1013, L"(!) / Button 3: 92 [95]"}, {1014, L"End: 14 [12]"},
      {1016, L"- / Button 1: --- [190]"}, {1017, L"+ / Button 2: --- [61]"},  {1015, L"Gain: --- [100.0 %]"},
      {1011, L"Gain: 444.5 % [500.0 %]"}};
  using Lines = std::vector<std::pair<int, std::wstring>>;
  // Copied into a vector of pairs so that ids, texts and their order are compared at once.
  EXPECT_EQ(Lines(hb.begin(), hb.end()), want);

  // Only the active group changes: the dashes move to the handbrake lines and the brackets stay.
  v.handbrakeActive = false;
  v.sequentialActive = true;
  const auto seq = InfoLabelTexts(v);
  EXPECT_EQ(seq[0].second, L"Top(rest): --- [228]");
  EXPECT_EQ(seq[3].second, L"- / Button 1: 190 [190]");
  EXPECT_EQ(seq[5].second, L"Gain: 100.0 % [100.0 %]");
  EXPECT_EQ(seq[6].second, L"Gain: --- [500.0 %]");
}

// Counts what the dialog writes into each control.
class CountingHost : public HeadlessHost {
 public:
  // Counts every call, even one with the same text, and passes it on so that GetWindowText still
  // works.
  void SetWindowText(int id, const std::wstring& text) override {
    ++writes[id];
    HeadlessHost::SetWindowText(id, text);
  }
  // Reading an id that was not written gives 0.
  std::map<int, int> writes;
};

TEST(InfoLabelsOnTheDialog, NoDeviceResetTextsDeviceValuesAndOnlyChangesWritten) {
  // Declared before the dialog, so it outlives the dialog that draws into it.
  CountingHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  host.KillTimer(kTimerConnectionCheck);
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_REST), L"Top(rest): ---");
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_GAIN), L"Gain: ---");

  dlg.m_bDeviceFound = true;
  dlg.m_byDevTopRestPos = 230;
  // Drops the writes made by Create, so the counts start with the next frame.
  host.writes.clear();
  dlg.DrawLiveView();
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_REST), L"Top(rest): --- [230]");
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_SEQ_GAIN), L"Gain: --- [n/a]") << "not read back yet: code 0";
  EXPECT_EQ(host.writes[IDC_LABEL_HB_REST], 1);
  dlg.DrawLiveView();
  dlg.DrawLiveView();
  EXPECT_EQ(host.writes[IDC_LABEL_HB_REST], 1) << "an unchanged text is not written again";
  // The stored code is still 0, but its text changes from n/a to 0. Only the gain label is written
  // a second time.
  dlg.m_wBootPID = kBootPidB699;
  dlg.DrawLiveView();
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_SEQ_GAIN), L"Gain: --- [0]");
  EXPECT_EQ(host.writes[IDC_LABEL_HB_REST], 1);
  EXPECT_EQ(host.writes[IDC_LABEL_SEQ_GAIN], 2);

  dlg.m_bDeviceFound = false;
  dlg.DrawLiveView();
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_REST), L"Top(rest): ---");
}

TEST(InfoLabelsOnTheDialog, LiveValuesOnlyOnceTheSensorHasSettled) {
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  host.KillTimer(kTimerConnectionCheck);
  dlg.m_bDeviceFound = true;
  host.SetCheck(IDC_STEP_CALIB_HANDBRAKE, BST_CHECKED);
  host.SetCheck(IDC_CHECK_HANDBRAKE, BST_CHECKED);
  // Fine-tuning holds the rest position; otherwise the settled frame would derive it from the axis
  // and lose the 231.
  host.SetCheck(IDC_FINE_TUNE, BST_CHECKED);
  dlg.m_nSwitchTo = 0;
  dlg.m_byTopRestPos = 231;
  // No time has passed since the change, so this frame is still settling; 600 ms later the live
  // value appears.
  dlg.m_dwIntensityChangeTime = host.timeGetTime();
  dlg.DrawLiveView();
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_REST), L"Top(rest): --- [0]");
  host.SetTime(host.timeGetTime() + 600);
  dlg.DrawLiveView();
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_HB_REST), L"Top(rest): 231 [0]");
}

}  // namespace
