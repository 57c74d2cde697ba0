// The top-level window: its making, the modal run and its end, title and icon, the close request,
// and what the host offers beyond the window (posting, devices, traces).
#include <QtCore/QLoggingCategory>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QDialog>
#include <string_view>

#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"
#include "platform/qt/qt_quit_signals.h"
#include "platform/window_backend.h"

// Off unless QT_LOGGING_RULES (or a rules file) turns on "hbcal.trace.debug": the traces are for
// developers, and an operator's terminal should stay quiet.
Q_LOGGING_CATEGORY(lcHbcalTrace, "hbcal.trace", QtWarningMsg)

namespace platform {

QString ResourcePath(int id) {
  switch (id) {
    case IDR_MAINFRAME:
      return QStringLiteral(":/hbcal/icon_128.png");
    case IDB_FAIL:
      return QStringLiteral(":/hbcal/fail_130.png");
    case IDB_OK:
      return QStringLiteral(":/hbcal/ok_131.png");
    default:
      return {};
  }
}

QtDialogHost::Impl::~Impl() {
  StopEverything();
  timers.clear();
  delete window;  // the controls and the canvas with it
  window = nullptr;
  keyFilter.reset();
  exposeFilter.reset();
}

void QtDialogHost::Impl::StopEverything() {
  watcher.reset();
  for (auto& [id, timer] : timers) timer->stop();
}

QPoint QtDialogHost::Impl::ClientOrigin() const {
  return window == nullptr ? QPoint() : window->mapToGlobal(QPoint(0, 0));
}

void QtDialogHost::Impl::Build(const DialogTemplate& tmpl) {
  window = new DialogWindow(*this);
  // Caption, system menu and close box; no minimise or maximise box.
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint);
  window->setWindowTitle(QString::fromStdWString(tmpl.caption));
  const QSize client(DluToPixelsX(tmpl.cx), DluToPixelsY(tmpl.cy));
  window->setFixedSize(client);
  window->setMouseTracking(true);
  window->setFocusPolicy(Qt::NoFocus);
  // The layout in dialog units assumes an 8-point font of 11 pixels on a 96-dpi screen. A pixel
  // size, not a point size, keeps the controls' text fitting whatever dpi the screen reports.
  QFont font;
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  window->setFont(font);

  BuildControls(tmpl);
  CreateCanvas(client);
}

void QtDialogHost::Impl::OnCloseRequest(QCloseEvent* event) {
  // The window only goes when the dialog ends itself (the default OnClose does); hiding it then
  // needs no close event.
  event->ignore();
  if (dialog != nullptr && !ended) dialog->OnClose();
}

void QtDialogHost::Impl::OnQuitRequest() {
  // A message box open over the window is answered first, as its OK would be: the dialog's code
  // waiting on it carries on, and the request is taken once the box has gone.
  if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
    box->done(QDialog::Rejected);
    QTimer::singleShot(0, window, [this] { OnQuitRequest(); });
    return;
  }
  if (dialog != nullptr && !ended) dialog->OnClose();
}

// --- QtDialogHost ---

QtDialogHost::QtDialogHost(QtHostOptions options, std::unique_ptr<QApplication> ownedApp)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(ownedApp))) {}

QtDialogHost::~QtDialogHost() = default;

void QtDialogHost::Create(const DialogTemplate& tmpl, CDialogEx& dialog) {
  Impl& d = *impl_;
  d.dialog = &dialog;
  d.Build(tmpl);

  // Centred on the screen, as a dialog without an owner opens.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    d.window->move(avail.center() - QRect(QPoint(), d.window->size()).center());
  }
  d.window->winId();  // the native window now, so that its expose events can be watched
  d.WatchExposure();
  d.InstallKeyFilter();

  if (d.options.watchDevices) {
    d.watcher = StartDeviceWatcher(
        d.options.unitsDir, d.options.useUdev,
        [this] {
          PostToUiThread([this] {
            if (impl_->dialog != nullptr && !impl_->ended) impl_->dialog->OnDeviceChange(kDevNodesChanged, 0);
          });
        },
        [this](const std::wstring& line) { OutputDebugString(line); });
  }

  if (dialog.OnInitDialog() && !d.ended) d.FocusFirstTabStop();
}

void QtDialogHost::Show() {
  Impl& d = *impl_;
  if (d.window == nullptr || d.ended) return;
  d.window->show();
  d.window->raise();
  d.window->activateWindow();
}

int QtDialogHost::RunModalLoop() {
  Impl& d = *impl_;
  if (d.window == nullptr || d.ended) return d.result;
  Show();
  QEventLoop loop;
  d.loop = &loop;
  const QuitSignals quitSignals([&d] { d.OnQuitRequest(); });
  loop.exec();
  d.loop = nullptr;
  return d.result;
}

void QtDialogHost::EndDialog(int result) {
  Impl& d = *impl_;
  if (d.ended) return;
  d.ended = true;
  d.result = result;
  d.StopEverything();
  if (d.window != nullptr) d.window->hide();
  if (d.loop != nullptr) d.loop->quit();
}

void QtDialogHost::SetWindowTitle(const std::wstring& title) {
  if (impl_->window != nullptr) impl_->window->setWindowTitle(QString::fromStdWString(title));
}

std::wstring QtDialogHost::GetWindowTitle() const {
  return impl_->window == nullptr ? std::wstring() : impl_->window->windowTitle().toStdWString();
}

void QtDialogHost::SetIcon(int iconResource, bool /*big: Qt picks the size it needs from one icon*/) {
  if (impl_->window == nullptr) return;
  const QString path = ResourcePath(iconResource);
  if (!path.isEmpty()) impl_->window->setWindowIcon(QIcon(path));
}

bool QtDialogHost::IsIconic() const { return impl_->window != nullptr && impl_->window->isMinimized(); }

void QtDialogHost::OutputDebugString(const std::wstring& line) {
  std::wstring_view text(line);
  if (!text.empty() && text.back() == L'\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == L'\r') text.remove_suffix(1);
  qCDebug(lcHbcalTrace).noquote() << QString::fromStdWString(std::wstring(text));
}

void QtDialogHost::PostToUiThread(std::function<void()> fn) {
  QObject* context = impl_->window != nullptr ? static_cast<QObject*>(impl_->window) : qApp;
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

std::unique_ptr<DeviceDirectory> QtDialogHost::DirectInput8Create() {
  DirectoryOptions options;
  options.useHidraw = impl_->options.useHidraw;
  options.unitsDir = impl_->options.unitsDir;
  return CreateDeviceDirectory(options, [this](const std::wstring& line) { OutputDebugString(line); });
}

QWidget* QtDialogHost::Window() const { return impl_->window; }
bool QtDialogHost::Ended() const { return impl_->ended; }
int QtDialogHost::Result() const { return impl_->result; }

std::unique_ptr<DialogHost> CreateWindowHost(int& argc, char** argv) {
  std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) {
    app = std::make_unique<QApplication>(argc, argv);
    // The dialog's end, not a closed window, ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  return std::make_unique<QtDialogHost>(QtHostOptions{}, std::move(app));
}

std::string WindowSystemVersion() { return std::string("Qt ") + qVersion(); }

}  // namespace platform
