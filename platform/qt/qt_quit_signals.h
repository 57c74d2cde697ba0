#pragma once
// While the window runs, a request to end the program by signal (SIGTERM from a session or a system
// shutting down, SIGINT from a terminal, SIGHUP from a closed terminal) is taken as the window's
// close box: the dialog's OnClose runs on the user-interface thread and ends it as an operator
// closing the window would, so that the run's last record is written and the unit let go. Without
// this the signal ends the process at once. A signal only writes a byte into a pipe; a socket
// notifier reads it on the user-interface thread.
#include <QtCore/QSocketNotifier>
#include <functional>
#include <memory>

namespace platform {

class QuitSignals {
 public:
  // Catches the signals until destroyed, then puts back what was there; one at a time.
  explicit QuitSignals(std::function<void()> onQuitRequest);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> onQuitRequest_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace platform
