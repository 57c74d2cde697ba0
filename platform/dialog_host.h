#pragma once
// What a window back end offers a dialog: its controls by id, window timers, message boxes, the
// millisecond clock, Sleep, traces, drawing into the client area, and a thread-safe way to run
// work on the user-interface thread. The Qt back end shows a real window; the headless back end
// runs on a virtual clock for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dialog_template.h"
#include "platform/gdi.h"
#include "platform/hid/device_directory.h"
#include "platform/types.h"

namespace platform {

class CDialogEx;

// What an area the dialog draws itself is, for assistive technology.
enum class AreaRole { Chart, Indicator };

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  // Builds the window and its controls from the template, then calls the dialog's OnInitDialog.
  virtual void Create(const DialogTemplate& tmpl, CDialogEx& dialog) = 0;
  // Runs until EndDialog; returns its result.
  virtual int RunModalLoop() = 0;
  virtual void EndDialog(int result) = 0;

  // The dialog window itself.
  virtual void SetWindowTitle(const std::wstring& title) = 0;
  virtual std::wstring GetWindowTitle() const = 0;
  virtual void SetIcon(int iconResource, bool big) = 0;
  virtual bool IsIconic() const = 0;

  // Controls by id.
  virtual bool HasControl(int id) const = 0;
  virtual void ShowWindow(int id, bool show) = 0;
  virtual bool IsWindowVisible(int id) const = 0;
  virtual void EnableWindow(int id, bool enable) = 0;
  virtual bool IsWindowEnabled(int id) const = 0;
  virtual void SetWindowText(int id, const std::wstring& text) = 0;
  virtual std::wstring GetWindowText(int id) const = 0;
  virtual void SetCheck(int id, int state) = 0;  // BST_CHECKED or BST_UNCHECKED
  virtual int GetCheck(int id) const = 0;
  virtual void SetFocus(int id) = 0;  // kDialogId: the dialog window itself
  virtual int GetFocus() const = 0;

  // Assistive technology. SetAccessibleName names a control (a picture: what it shows) or an
  // area; SetLabelFor makes a static text the name of the control it labels. An area is a
  // rectangle of the client area that the dialog draws itself, made known once under an id of its
  // own (apart from the controls'); its value says what it shows now. Announce has a control
  // spoken at once (its accessible name, else its text): a result shown, a prompt changed.
  virtual void SetAccessibleName(int id, const std::wstring& name) = 0;
  virtual void SetLabelFor(int labelId, int controlId) = 0;
  virtual void AddAccessibleArea(int areaId, const Rect& client, AreaRole role, const std::wstring& name) = 0;
  virtual void SetAccessibleValue(int areaId, const std::wstring& value) = 0;
  virtual void Announce(int id) = 0;

  // Screen coordinates; kDialogId is the dialog's window rectangle, non-client frame included.
  virtual Rect GetWindowRect(int id) const = 0;
  virtual Rect GetClientRect() const = 0;

  virtual void SetTimer(UINT_PTR id, unsigned elapseMs) = 0;  // starts or restarts
  virtual void KillTimer(UINT_PTR id) = 0;

  virtual int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) = 0;
  virtual void SetHandCursor() = 0;

  virtual std::uint32_t timeGetTime() const = 0;
  virtual void timeBeginPeriod(unsigned ms) = 0;
  virtual void Sleep(unsigned ms) = 0;  // on the user-interface thread
  virtual void OutputDebugString(const std::wstring& line) = 0;

  // A memory surface compatible with the client area (glyphs drawn the back end's way).
  virtual Surface CreateCompatibleSurface(int width, int height) = 0;
  // Copies w x h pixels of src from (sx, sy) into the client area at (x, y).
  virtual void BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) = 0;

  // Any thread: runs fn on the user-interface thread, in order, between messages.
  virtual void PostToUiThread(std::function<void()> fn) = 0;

  // The device directory this window finds game controllers through (null when it cannot be
  // created). The back end decides where it looks: tests point it at their own units.
  virtual std::unique_ptr<DeviceDirectory> DirectInput8Create() = 0;
};

}  // namespace platform
