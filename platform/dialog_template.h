#pragma once
// A dialog template: the dialog's size and caption and its controls in template order, all in
// dialog units, plus the one conversion to pixels that every back end uses.
#include <string>
#include <vector>

namespace platform {

enum class ControlKind {
  GroupBox,
  StaticLeft,
  StaticCenter,
  Edit,         // single line, automatic horizontal scroll
  CheckBox,     // automatic check box
  RadioButton,  // automatic radio button
  PushButton,
  Bitmap,  // static bitmap; text holds the bitmap resource id
};

struct DialogItem {
  ControlKind kind;
  int id;  // -1 for a control without an id
  std::wstring text;
  int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
  int id;
  int cx, cy;  // dialog units
  std::wstring caption;
  std::vector<DialogItem> items;
};

// Dialog units to pixels for the template's font, truncating, for positions and sizes alike.
constexpr int DluToPixelsX(int dlu) { return dlu * 6 / 4; }
constexpr int DluToPixelsY(int dlu) { return dlu * 13 / 8; }

// The fixed non-client frame around the client area: window rectangles include it.
inline constexpr int kFrameLeft = 8;
inline constexpr int kFrameRight = 8;
inline constexpr int kFrameBottom = 8;
inline constexpr int kFrameTop = 31;

// The tool's resources (res/).
const DialogTemplate& MainDialogTemplate();  // template 102
inline constexpr int IDD_ZELVANE_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;  // icon
inline constexpr int IDB_FAIL = 130;       // white "FAIL" on red, 130 x 55
inline constexpr int IDB_OK = 131;         // white "OK" on green, 130 x 55

}  // namespace platform
