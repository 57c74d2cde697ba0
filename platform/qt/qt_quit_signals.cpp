#include "platform/qt/qt_quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

namespace platform {

namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes into; the handler may only touch what is async-signal-safe.
int gPipe[2] = {-1, -1};
std::array<struct sigaction, kQuitSignals.size()> gPrevious{};

extern "C" void OnQuitSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(gPipe[1], &byte, 1);  // a full pipe has a request waiting
  errno = savedErrno;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuitRequest) : onQuitRequest_(std::move(onQuitRequest)) {
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // signals then end the process as before
  notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    std::array<char, 16> drained{};
    while (::read(gPipe[0], drained.data(), drained.size()) > 0) {
    }
    onQuitRequest_();
  });
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &action, &gPrevious[i]);
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &gPrevious[i], nullptr);
  notifier_.reset();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace platform
