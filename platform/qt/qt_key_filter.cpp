// Keys: every key press of the window goes to the dialog's PreTranslateMessage first, then to the
// dialog's own keyboard handling (Enter is OnOK, Escape is OnCancel) or to the focused control.
#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"
#include "platform/qt/qt_translate.h"

namespace platform {

namespace {

class KeyFilter final : public QObject {
 public:
  explicit KeyFilter(QtDialogHost::Impl& impl) : impl_(impl) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    return impl_.OnKeyPress(watched, static_cast<QKeyEvent*>(event));
  }

 private:
  QtDialogHost::Impl& impl_;
};

}  // namespace

void QtDialogHost::Impl::InstallKeyFilter() {
  keyFilter = std::make_unique<KeyFilter>(*this);
  qApp->installEventFilter(keyFilter.get());
}

bool QtDialogHost::Impl::OnKeyPress(QObject* target, QKeyEvent* event) {
  if (window == nullptr || dialog == nullptr || ended || !target->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(target);
  if (widget->window() != window) return false;
  if (event == lastKey && lastKeyTarget != nullptr && lastKeyTarget != target &&
      widget->isAncestorOf(static_cast<QWidget*>(lastKeyTarget.data()))) {
    return false;  // the same press, offered to a parent after the control ignored it
  }
  lastKey = event;
  lastKeyTarget = target;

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
  msg.focusId = IdOf(widget);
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
