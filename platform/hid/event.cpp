#include "platform/hid/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace platform {

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::Set() {
  if (set_.exchange(true, std::memory_order_acq_rel) || fd_ < 0) return;
  // Nothing ever reads the counter, so it stays readable from here on: that is the manual reset.
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Event::Wait(int timeoutMs) const {
  if (fd_ < 0) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int remaining = timeoutMs;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining);
    if (r > 0) return (p.revents & POLLIN) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
    if (timeoutMs >= 0) {
      // A signal must not stretch the wait: go on with what is left of it.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      remaining = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Notify() {
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Wakeup::Wait(const Event& stop, int timeoutMs) {
  // Without a descriptor of its own (none could be had) a notification cannot wake the waiter:
  // it then looks again every 5 ms.
  if (fd_ < 0) timeoutMs = timeoutMs < 0 ? 5 : std::min(timeoutMs, 5);
  pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) < 0) return stop.IsSet();  // a signal: the caller looks again
  if (stop.IsSet() || (fds[0].revents & POLLIN) != 0) return true;
  std::uint64_t taken = 0;
  if ((fds[1].revents & POLLIN) != 0) (void)!::read(fd_, &taken, sizeof taken);
  return false;
}

}  // namespace platform
