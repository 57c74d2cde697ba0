#pragma once
// A window back end without a window, for tests: controls are plain records, timers and the
// millisecond clock run on a virtual clock that the test advances, message boxes are recorded and
// answered OK, traces are recorded, and drawing lands in an in-memory image of the client area.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cdialogex.h"
#include "platform/dialog_host.h"

namespace platform {

struct HeadlessOptions {
  std::uint32_t startTime = 100000;  // the virtual clock at creation
  Point windowOrigin{100, 100};      // screen position of the dialog's window rectangle
  // Where DirectInput8Create looks; no hidraw devices and a units directory of the test's own by
  // default. createDirectory false makes DirectInput8Create fail.
  DirectoryOptions directory{false, "", false};
  bool createDirectory = true;
};

class HeadlessHost : public DialogHost {
 public:
  struct Control {
    ControlKind kind;
    std::wstring text;
    Rect client;  // position in the client area
    bool visible = true;
    bool enabled = true;
    int check = BST_UNCHECKED;
    std::wstring accessibleName{};  // empty: none given
    int labelledBy = 0;             // the static text that names it; 0: none
  };
  // An area the dialog draws itself, as assistive technology knows it.
  struct Area {
    Rect client;
    AreaRole role;
    std::wstring name;
    std::wstring value;
    int valueWrites = 0;  // SetAccessibleValue calls
  };
  struct Announcement {
    int id;
    std::wstring spoken;  // the control's accessible name, else its text, when announced
    bool operator==(const Announcement&) const = default;
  };
  struct MessageBoxCall {
    std::wstring text;
    std::wstring caption;
    unsigned type;
  };
  struct TimerCall {
    UINT_PTR id;
    unsigned elapseMs;  // 0: KillTimer
  };

  explicit HeadlessHost(HeadlessOptions options = {});
  ~HeadlessHost() override;

  // --- Driving the dialog ---
  // Advances the virtual clock by ms, running posted work and every timer that falls due, in
  // order of due time (timers set earlier first on a tie). Handlers that sleep move the clock on.
  void RunFor(std::uint32_t ms);
  void RunPosted();  // posted work only
  // A key press: PreTranslateMessage first, then the dialog's own keyboard handling when it
  // declines (Tab moves the focus, Enter is OnOK, Escape is OnCancel).
  void KeyDown(unsigned virtualKey);
  // A click on a shown and enabled control: an automatic radio becomes checked, a check box
  // toggles, and the dialog gets BN_CLICKED. False when the control cannot be clicked.
  bool Click(int id);
  void RequestClose();           // the close box
  void BroadcastDeviceChange();  // a device node came or went
  void MouseMove(Point p, unsigned flags = 0);
  void LButtonDown(Point p, unsigned flags = 0);
  void LButtonUp(Point p, unsigned flags = 0);
  // Called at the end of every Sleep on the user-interface thread (after the clock has moved),
  // to let a test wait for other threads to settle.
  void SetSleepHook(std::function<void(unsigned)> hook) { sleepHook_ = std::move(hook); }
  // Sets what timeGetTime reads now (timers keep their remaining time).
  void SetTime(std::uint32_t now) { base_ = now - static_cast<std::uint32_t>(clock_); }

  // --- What the dialog did ---
  bool Ended() const { return ended_; }
  int Result() const { return result_; }
  const Control& ControlState(int id) const;
  const std::vector<std::wstring>& Traces() const { return traces_; }
  void ClearTraces() { traces_.clear(); }
  const std::vector<MessageBoxCall>& MessageBoxes() const { return messageBoxes_; }
  const std::vector<TimerCall>& TimerCalls() const { return timerCalls_; }
  bool TimerActive(UINT_PTR id) const { return timers_.count(id) != 0; }
  unsigned TimerPeriod(UINT_PTR id) const;
  std::uint32_t TimerDue(UINT_PTR id) const;  // in timeGetTime's terms
  unsigned TimerPeriodRequested() const { return timerPeriod_; }
  int BigIcon() const { return bigIcon_; }
  int SmallIcon() const { return smallIcon_; }
  int HandCursorCount() const { return handCursors_; }
  const Surface& ClientImage() const { return client_; }
  const Area& AreaState(int areaId) const;
  const std::map<int, Area>& Areas() const { return areas_; }
  const std::vector<Announcement>& Announcements() const { return announcements_; }
  void ClearAnnouncements() { announcements_.clear(); }
  CDialogEx* Dialog() const { return dialog_; }

  // --- DialogHost ---
  void Create(const DialogTemplate& tmpl, CDialogEx& dialog) override;
  int RunModalLoop() override;
  void EndDialog(int result) override;
  void SetWindowTitle(const std::wstring& title) override { title_ = title; }
  std::wstring GetWindowTitle() const override { return title_; }
  void SetIcon(int iconResource, bool big) override { (big ? bigIcon_ : smallIcon_) = iconResource; }
  bool IsIconic() const override { return false; }
  bool HasControl(int id) const override { return controls_.count(id) != 0; }
  void ShowWindow(int id, bool show) override { Mutable(id).visible = show; }
  bool IsWindowVisible(int id) const override { return ControlState(id).visible; }
  void EnableWindow(int id, bool enable) override { Mutable(id).enabled = enable; }
  bool IsWindowEnabled(int id) const override { return ControlState(id).enabled; }
  void SetWindowText(int id, const std::wstring& text) override;
  std::wstring GetWindowText(int id) const override { return ControlState(id).text; }
  void SetCheck(int id, int state) override { Mutable(id).check = state; }
  int GetCheck(int id) const override { return ControlState(id).check; }
  void SetFocus(int id) override { focus_ = id; }
  int GetFocus() const override { return focus_; }
  void SetAccessibleName(int id, const std::wstring& name) override;
  void SetLabelFor(int labelId, int controlId) override;
  void AddAccessibleArea(int areaId, const Rect& client, AreaRole role, const std::wstring& name) override;
  void SetAccessibleValue(int areaId, const std::wstring& value) override;
  void Announce(int id) override;
  Rect GetWindowRect(int id) const override;
  Rect GetClientRect() const override;
  void SetTimer(UINT_PTR id, unsigned elapseMs) override;
  void KillTimer(UINT_PTR id) override;
  int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) override;
  void SetHandCursor() override { ++handCursors_; }
  std::uint32_t timeGetTime() const override { return base_ + static_cast<std::uint32_t>(clock_); }
  void timeBeginPeriod(unsigned ms) override { timerPeriod_ = ms; }
  void Sleep(unsigned ms) override;
  void OutputDebugString(const std::wstring& line) override { traces_.push_back(line); }
  Surface CreateCompatibleSurface(int width, int height) override { return Surface(width, height); }
  void BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) override;
  void PostToUiThread(std::function<void()> fn) override;
  std::unique_ptr<DeviceDirectory> DirectInput8Create() override;

 private:
  struct Timer {
    unsigned period;
    std::uint64_t due;  // on the internal clock
    std::uint64_t order;
  };
  Control& Mutable(int id);
  bool RunNextDueTimer(std::uint64_t until);

  HeadlessOptions options_;
  CDialogEx* dialog_ = nullptr;
  std::map<int, Control> controls_;
  std::map<int, Area> areas_;
  std::vector<Announcement> announcements_;
  std::vector<int> tabOrder_;
  std::wstring title_;
  int focus_ = kDialogId;
  int bigIcon_ = 0;
  int smallIcon_ = 0;
  int handCursors_ = 0;
  unsigned timerPeriod_ = 0;
  std::uint64_t clock_ = 0;  // virtual milliseconds since creation; never wraps
  std::uint32_t base_;
  std::map<UINT_PTR, Timer> timers_;
  std::uint64_t timerOrder_ = 0;
  std::vector<TimerCall> timerCalls_;
  std::vector<std::wstring> traces_;
  std::vector<MessageBoxCall> messageBoxes_;
  std::function<void(unsigned)> sleepHook_;
  Surface client_;
  bool ended_ = false;
  int result_ = 0;
  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace platform
