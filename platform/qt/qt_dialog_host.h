#pragma once
// The dialog in a real Qt Widgets window. CreateWindowHost (platform/window_backend.h) returns one
// of these; tests make their own to reach the widgets behind the control ids.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dialog_host.h"

class QApplication;
class QWidget;

namespace platform {

struct QtHostOptions {
  // Where virtual units publish their sockets, for the device-change watcher and the device
  // directory alike; empty: DefaultUnitsDir().
  std::string unitsDir;
  bool useUdev = true;       // hidraw nodes coming and going count as device changes
  bool useHidraw = true;     // DirectInput8Create lists attached hidraw devices too
  bool watchDevices = true;  // false: no device-change notifications at all
};

class QtDialogHost final : public DialogHost {
 public:
  // Needs a QApplication; ownedApp, when given, is destroyed after the window.
  explicit QtDialogHost(QtHostOptions options = {}, std::unique_ptr<QApplication> ownedApp = nullptr);
  ~QtDialogHost() override;
  QtDialogHost(const QtDialogHost&) = delete;
  QtDialogHost& operator=(const QtDialogHost&) = delete;

  void Create(const DialogTemplate& tmpl, CDialogEx& dialog) override;
  int RunModalLoop() override;
  void EndDialog(int result) override;

  void SetWindowTitle(const std::wstring& title) override;
  std::wstring GetWindowTitle() const override;
  void SetIcon(int iconResource, bool big) override;
  bool IsIconic() const override;

  bool HasControl(int id) const override;
  void ShowWindow(int id, bool show) override;
  bool IsWindowVisible(int id) const override;
  void EnableWindow(int id, bool enable) override;
  bool IsWindowEnabled(int id) const override;
  void SetWindowText(int id, const std::wstring& text) override;
  std::wstring GetWindowText(int id) const override;
  void SetCheck(int id, int state) override;
  int GetCheck(int id) const override;
  void SetFocus(int id) override;
  int GetFocus() const override;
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
  void SetHandCursor() override;

  std::uint32_t timeGetTime() const override;
  void timeBeginPeriod(unsigned ms) override;
  void Sleep(unsigned ms) override;
  void OutputDebugString(const std::wstring& line) override;

  Surface CreateCompatibleSurface(int width, int height) override;
  void BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) override;

  void PostToUiThread(std::function<void()> fn) override;
  std::unique_ptr<DeviceDirectory> DirectInput8Create() override;

  // --- Beyond the dialog's interface ---
  // Shows the window and gives it the keyboard; RunModalLoop does this itself.
  void Show();
  // Null before Create.
  QWidget* Window() const;
  // The widget of the template's item at index (template order, the id-less note included); null
  // when there is none.
  QWidget* ItemWidget(std::size_t index) const;
  // The widget of control id; the window for kDialogId; null for an unknown id.
  QWidget* Widget(int id) const;
  bool Ended() const;
  int Result() const;
  unsigned TimerResolution() const;  // the last timeBeginPeriod, 0 before any
  bool TimerActive(UINT_PTR id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
