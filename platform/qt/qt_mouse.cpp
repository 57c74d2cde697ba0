// The mouse over the client area, in client coordinates, and the hand cursor of the dialog's
// choosing.
#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"
#include "platform/qt/qt_translate.h"

namespace platform {

void QtDialogHost::Impl::OnMouse(QEvent::Type type, QMouseEvent* event) {
  if (dialog == nullptr || ended) return;
  const Point p{event->position().toPoint().x(), event->position().toPoint().y()};
  const unsigned flags = qt::MouseKeyFlags(event->buttons(), event->modifiers());
  switch (type) {
    case QEvent::MouseMove: {
      // The arrow is the window's cursor unless the handler of this very move asks for the hand;
      // deciding after the handler avoids flicking to the arrow and back on every move.
      inMouseMove = true;
      handRequested = false;
      dialog->OnMouseMove(flags, p);
      inMouseMove = false;
      if (window != nullptr) {
        const Qt::CursorShape shape = handRequested ? Qt::PointingHandCursor : Qt::ArrowCursor;
        if (window->cursor().shape() != shape) window->setCursor(shape);
      }
      break;
    }
    case QEvent::MouseButtonPress:
      if (event->button() == Qt::LeftButton) dialog->OnLButtonDown(flags, p);
      break;
    case QEvent::MouseButtonRelease:
      if (event->button() == Qt::LeftButton) dialog->OnLButtonUp(flags, p);
      break;
    default:
      break;
  }
}

void QtDialogHost::SetHandCursor() {
  Impl& d = *impl_;
  d.handRequested = true;
  if (!d.inMouseMove && d.window != nullptr) d.window->setCursor(Qt::PointingHandCursor);
}

}  // namespace platform
