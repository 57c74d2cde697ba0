// Keys: every key press of the window goes to the dialog's PreTranslateMessage first, then to the
// dialog's own keyboard handling (Enter is OnOK, Escape is OnCancel) or to the focused control.
#include <QtGui/QWindow>

#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"
#include "platform/qt/qt_translate.h"

namespace platform {

namespace {

class KeyFilter final : public QObject {
 public:
  explicit KeyFilter(QtDialogHost::Impl& impl) : impl_(impl) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    return impl_.OnKeyPress(static_cast<QKeyEvent*>(event));
  }

 private:
  QtDialogHost::Impl& impl_;
};

}  // namespace

void QtDialogHost::Impl::InstallKeyFilter() {
  keyFilter = std::make_unique<KeyFilter>(*this);
  // On the native window, where a press arrives once, before Qt hands it to the focused control
  // and, when the control ignores it, to each parent in turn. Watching the widgets instead would
  // need to tell one press offered again from the next press, and Qt gives them nothing to tell
  // them apart by (not even their address).
  window->windowHandle()->installEventFilter(keyFilter.get());
}

bool QtDialogHost::Impl::OnKeyPress(QKeyEvent* event) {
  if (window == nullptr || dialog == nullptr || ended) return false;

  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers();
  // Alt+F4 is the system's close request, not a key of the dialog's (where no window manager
  // takes it first).
  if (key == Qt::Key_F4 && (mods & Qt::AltModifier)) {
    window->close();
    return true;
  }

  Msg msg;
  msg.message = WM_KEYDOWN;
  msg.wParam = qt::VirtualKeyFromQt(key, mods);
  msg.focusId = IdOf(window->focusWidget());  // whom Qt hands the press to next
  const bool escape = msg.wParam == VK_ESCAPE;
  if (dialog->PreTranslateMessage(msg)) {
    // Handled; Escape alone still goes to the focused control as an ordinary key. Nothing at
    // window level acts on it: the window is no QDialog.
    if (escape) return false;
    event->accept();
    return true;
  }
  if (ended) return true;
  // The dialog's own keyboard handling.
  switch (msg.wParam) {
    case VK_RETURN:
      dialog->OnOK();
      return true;
    case VK_ESCAPE:
      dialog->OnCancel();
      return true;
    default:
      return false;  // Tab and Shift+Tab move the focus the usual way; other keys go to the control
  }
}

}  // namespace platform
