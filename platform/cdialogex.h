#pragma once
// Our dialog base class: message entry points that a back end calls, and the operations that the
// dialog's code uses, each forwarded to the back end that shows it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dialog_host.h"

namespace platform {

class CDialogEx {
 public:
  explicit CDialogEx(int templateId) : templateId_(templateId) {}
  virtual ~CDialogEx() { *alive_ = false; }
  CDialogEx(const CDialogEx&) = delete;
  CDialogEx& operator=(const CDialogEx&) = delete;

  int TemplateId() const { return templateId_; }

  // Shows the dialog on host and runs it until it ends.
  int DoModal(DialogHost& host);
  // Builds the window on host and runs OnInitDialog without a message loop (tests drive the rest).
  void Create(DialogHost& host);
  DialogHost& Host() const { return *host_; }
  bool HasHost() const { return host_ != nullptr; }

  // --- Messages, called by the back end on the user-interface thread ---
  virtual bool OnInitDialog() { return true; }
  // True when the message has been handled; false lets the dialog's keyboard handling run
  // (Tab moves the focus, Enter is OnOK, Escape is OnCancel).
  virtual bool PreTranslateMessage(const Msg&) { return false; }
  virtual void OnTimer(UINT_PTR) {}
  virtual void OnPaint() {}
  virtual void OnClose() { EndDialog(IDCANCEL); }  // the default processing of a close request
  virtual bool OnDeviceChange(unsigned, std::uintptr_t) { return true; }
  virtual void OnCommand(int /*controlId*/) {}  // BN_CLICKED
  virtual void OnMouseMove(unsigned, Point) {}
  virtual void OnLButtonDown(unsigned, Point) {}
  virtual void OnLButtonUp(unsigned, Point) {}
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  // --- Operations ---
  void EndDialog(int result) { host_->EndDialog(result); }
  void SetWindowText(const std::wstring& title) { host_->SetWindowTitle(title); }
  void SetIcon(int icon, bool big) { host_->SetIcon(icon, big); }
  bool IsIconic() const { return host_->IsIconic(); }
  void ShowWindow(int id, bool show) { host_->ShowWindow(id, show); }
  bool IsWindowVisible(int id) const { return host_->IsWindowVisible(id); }
  void EnableWindow(int id, bool enable) { host_->EnableWindow(id, enable); }
  bool IsWindowEnabled(int id) const { return host_->IsWindowEnabled(id); }
  void SetDlgItemText(int id, const std::wstring& text) { host_->SetWindowText(id, text); }
  std::wstring GetDlgItemText(int id) const { return host_->GetWindowText(id); }
  // BM_SETCHECK, BM_GETCHECK and BM_GETSTATE on a button; other messages return 0.
  std::intptr_t SendDlgItemMessage(int id, unsigned message, std::uintptr_t wParam = 0);
  void SetFocus(int id) { host_->SetFocus(id); }
  int GetFocus() const { return host_->GetFocus(); }
  void SetAccessibleName(int id, const std::wstring& name) { host_->SetAccessibleName(id, name); }
  void SetLabelFor(int labelId, int controlId) { host_->SetLabelFor(labelId, controlId); }
  void AddAccessibleArea(int areaId, const Rect& client, AreaRole role, const std::wstring& name) {
    host_->AddAccessibleArea(areaId, client, role, name);
  }
  void SetAccessibleValue(int areaId, const std::wstring& value) { host_->SetAccessibleValue(areaId, value); }
  void Announce(int id) { host_->Announce(id); }
  Rect GetWindowRect(int id) const { return host_->GetWindowRect(id); }
  int GetParent(int /*controlId*/) const { return kDialogId; }  // every control is the dialog's child
  void SetTimer(UINT_PTR id, unsigned elapseMs) { host_->SetTimer(id, elapseMs); }
  void KillTimer(UINT_PTR id) { host_->KillTimer(id); }
  int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
    return host_->MessageBox(text, caption, type);
  }
  std::uint32_t timeGetTime() const { return host_->timeGetTime(); }
  void timeBeginPeriod(unsigned ms) { host_->timeBeginPeriod(ms); }
  void Sleep(unsigned ms) { host_->Sleep(ms); }
  void OutputDebugStringW(const std::wstring& line) { host_->OutputDebugString(line); }
  // Any thread: runs fn on the user-interface thread, unless this dialog is gone by then.
  void PostToDialog(std::function<void()> fn) {
    host_->PostToUiThread([alive = alive_, fn = std::move(fn)] {
      if (*alive) fn();
    });
  }

 private:
  int templateId_;
  DialogHost* host_ = nullptr;
  // Read and written on the user-interface thread only; posted work checks it before it runs.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// printf-style formatting into a wide string (the formats the traces and labels use).
std::wstring FormatW(const wchar_t* format, ...);

}  // namespace platform
