#pragma once
// Conversions between Qt's input and text conventions and the dialog's.
#include <QtCore/QString>
#include <QtCore/Qt>
#include <string>

namespace platform::qt {

// Mouse-message key-state flags, as the dialog's mouse handlers take them.
inline constexpr unsigned MK_LBUTTON = 0x0001;
inline constexpr unsigned MK_RBUTTON = 0x0002;
inline constexpr unsigned MK_SHIFT = 0x0004;
inline constexpr unsigned MK_CONTROL = 0x0008;
inline constexpr unsigned MK_MBUTTON = 0x0010;

unsigned MouseKeyFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);

// The virtual key of a Qt key (US layout for punctuation); 0 for keys without one.
unsigned VirtualKeyFromQt(int key, Qt::KeyboardModifiers modifiers);

// A window text as a control shows it: CR LF, LF CR, and lone CRs and LFs each become one line
// break.
QString DisplayText(const std::wstring& text);

}  // namespace platform::qt
