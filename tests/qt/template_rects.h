/*
 * Looks a control up by id in the main dialog's template and turns its rectangle from dialog units
 * into pixels, each axis by its own conversion.
 */
#pragma once
// Where template 102 puts a control, in client-area pixels.
#include <QtCore/QRect>
#include <stdexcept>

#include "platform/dialog_template.h"

inline QRect ConvertedRect(const platform::DialogItem& item) {
  using platform::DluToPixelsX;
  using platform::DluToPixelsY;
  return QRect(DluToPixelsX(item.x), DluToPixelsY(item.y), DluToPixelsX(item.cx), DluToPixelsY(item.cy));
}

inline const platform::DialogItem& ItemById(int id) {
  // The first item with the id wins if ids repeat.
  for (const platform::DialogItem& item : platform::MainDialogTemplate().items) {
    if (item.id == id) return item;
  }
  throw std::logic_error("no such control");
}
