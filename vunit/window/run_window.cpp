#include "vunit/window/run_window.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>

#include "vunit/window/unit_window.h"

namespace vunit {

int RunWindow(int& argc, char** argv, VirtualUnit& unit, int quitFd) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("hbcal-virtual-unit");
  UnitWindow window(unit);
  window.show();

  if (quitFd >= 0) {
    auto* notifier = new QSocketNotifier(quitFd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QApplication::quit);
  }
  // HBCAL_VUNIT_GRAB=file.png[:ms]: save a picture of the window after ms (default 1500) and
  // quit; for documentation and for looking at the layout on a headless machine.
  if (const char* grab = std::getenv("HBCAL_VUNIT_GRAB"); grab != nullptr && *grab != '\0') {
    QString target = QString::fromLocal8Bit(grab);
    int delay = 1500;
    if (const qsizetype colon = target.lastIndexOf(':'); colon > 0) {
      bool ok = false;
      const int ms = target.mid(colon + 1).toInt(&ok);
      if (ok) {
        delay = ms;
        target.truncate(colon);
      }
    }
    QTimer::singleShot(delay, &window, [&window, target] {
      window.grab().save(target);
      QApplication::quit();
    });
  }
  return QApplication::exec();
}

}  // namespace vunit
