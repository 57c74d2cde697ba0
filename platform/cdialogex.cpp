/*
 * Connects a dialog to the back end that shows it, maps check-box messages onto host calls, and
 * formats wide strings in a buffer that grows.
 */
#include "platform/cdialogex.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

namespace platform {

int CDialogEx::DoModal(DialogHost& host) {
  Create(host);
  return host.RunModalLoop();
}

void CDialogEx::Create(DialogHost& host) {
  // Set before host.Create, which calls OnInitDialog, where the forwarding operations already need
  // host_.
  host_ = &host;
  host.Create(MainDialogTemplate(), *this);
}

std::intptr_t CDialogEx::SendDlgItemMessage(int id, unsigned message, std::uintptr_t wParam) {
  switch (message) {
    case BM_SETCHECK:
      host_->SetCheck(id, static_cast<int>(wParam));
      return 0;
    case BM_GETCHECK:
      return host_->GetCheck(id);
    case BM_GETSTATE:
      // Only the check bits matter here; focus and push state are not tracked.
      return host_->GetCheck(id) & 0x3;
    default:
      return 0;
  }
}

std::wstring FormatW(const wchar_t* format, ...) {
  std::vector<wchar_t> buf(128);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < buf.size()) return std::wstring(buf.data(), n);
    // A negative result can mean a short buffer or a conversion error, so growth has a limit: 128,
    // 512 and so on up to 2097152, then an empty string.
    if (buf.size() > (1u << 20)) return std::wstring();
    buf.resize(buf.size() * 4);
  }
}

}  // namespace platform
