// The dialog's message box: modal over the window, plain text, one OK button.
#include <QtWidgets/QMessageBox>

#include "platform/qt/qt_host_impl.h"

namespace platform {

int QtDialogHost::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  QMessageBox box(impl_->window);
  box.setWindowTitle(QString::fromStdWString(caption));
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdWString(text));
  box.setIcon((type & 0xF0u) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  return IDOK;
}

}  // namespace platform
