#pragma once
// Plain value types and constants of the platform layer, named as the dialog code uses them.
#include <cstdint>

namespace platform {

using UINT_PTR = std::uintptr_t;

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Button check states.
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;

// Button messages, as SendDlgItemMessage takes them.
inline constexpr unsigned BM_GETCHECK = 0x00F0;
inline constexpr unsigned BM_SETCHECK = 0x00F1;
inline constexpr unsigned BM_GETSTATE = 0x00F2;

// Message box styles and results.
inline constexpr unsigned MB_OK = 0x0000;
inline constexpr unsigned MB_ICONERROR = 0x0010;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Virtual keys.
inline constexpr unsigned VK_TAB = 0x09;
inline constexpr unsigned VK_RETURN = 0x0D;
inline constexpr unsigned VK_ESCAPE = 0x1B;

// Window messages that reach PreTranslateMessage.
inline constexpr unsigned WM_KEYDOWN = 0x0100;
inline constexpr unsigned WM_KEYUP = 0x0101;
inline constexpr unsigned WM_CHAR = 0x0102;

struct Msg {
  unsigned message = 0;
  std::uintptr_t wParam = 0;  // the virtual key for key messages
  int focusId = 0;            // control with the keyboard focus when the message arrived (0: the dialog)
};

// The device-change event a window receives when a device node came or went.
inline constexpr unsigned kDevNodesChanged = 0x0007;

// The dialog itself, where a control id is expected (GetWindowRect, GetParent, SetFocus).
inline constexpr int kDialogId = 0;

}  // namespace platform
