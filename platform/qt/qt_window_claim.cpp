// One window per user and display. The first start holds a lock file in the user's private hbcal
// runtime directory, keyed by the display, and listens on a local socket beside it; a later start
// finds the lock held, asks through the socket for the running window to come to the front, and
// gives up its own.
#include <fcntl.h>
#include <unistd.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtWidgets/QWidget>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/hid/unit_lock.h"
#include "platform/hid/units_dir.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/window_backend.h"

namespace platform {

namespace {

// How long a second start waits for the first to take its request.
constexpr int kRaiseRequestMs = 1000;

class QtWindowClaim final : public WindowClaim {
 public:
  QtWindowClaim(int lockFd, QtDialogHost& host, const QString& socketPath) : lockFd_(lockFd) {
    QLocalServer::removeServer(socketPath);  // left by a start that ended without taking it away
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this, &host] {
      while (QLocalSocket* peer = server_.nextPendingConnection()) {
        peer->deleteLater();
        Raise(host);
      }
    });
    server_.listen(socketPath);
  }
  ~QtWindowClaim() override {
    server_.close();
    ::close(lockFd_);
  }

 private:
  static void Raise(QtDialogHost& host) {
    QWidget* window = host.Window();
    if (window == nullptr || host.Ended()) return;
    if (window->isMinimized()) window->showNormal();
    host.Show();
  }

  const int lockFd_;
  QLocalServer server_;
};

// Letters, digits and ".-_" of the window system's name and display ("xcb-_1", "wayland-wayland-0").
std::string DisplayKey() {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  QString key = QGuiApplication::platformName() + QLatin1Char('-') + display;
  key.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
  return key.toStdString();
}

}  // namespace

std::unique_ptr<WindowClaim> ClaimWindow(DialogHost& dialogHost, std::string& refusal) {
  auto& host = static_cast<QtDialogHost&>(dialogHost);
  // The units directory's parent: the user's own hbcal runtime directory, private to them.
  const std::string dir = std::filesystem::path(DefaultUnitsDir()).parent_path().string();
  const std::string base = dir + "/window-" + DisplayKey();
  const int fd = PrepareUnitsDir(dir).empty()
                     ? ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                     : -1;
  // Without a place for the lock, one window per display cannot be kept: the window opens.
  if (fd < 0) return std::make_unique<WindowClaim>();
  const QString socketPath = QString::fromStdString(base + ".sock");
  if (LockUnitDescriptor(fd) == 0) return std::make_unique<QtWindowClaim>(fd, host, socketPath);
  ::close(fd);

  QLocalSocket ask;
  ask.connectToServer(socketPath);
  const bool asked = ask.waitForConnected(kRaiseRequestMs);
  const auto holder = UnitLockHolder(base + ".lock");
  const std::string who = holder ? " (pid " + std::to_string(holder->pid) + ")" : "";
  refusal = asked ? "already running on this display" + who + "; its window has been brought to the front"
                  : "already running on this display" + who;
  return nullptr;
}

}  // namespace platform
