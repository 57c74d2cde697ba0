// Window timers, the millisecond clock and Sleep.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"

namespace platform {

void QtDialogHost::SetTimer(UINT_PTR id, unsigned elapseMs) {
  Impl& d = *impl_;
  if (d.window == nullptr || d.ended) return;
  auto& timer = d.timers[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, d.window, [this, id] {
      if (impl_->dialog != nullptr && !impl_->ended) impl_->dialog->OnTimer(id);
    });
  }
  timer->start(static_cast<int>(std::min<unsigned>(elapseMs, 0x7FFFFFFFu)));
}

void QtDialogHost::KillTimer(UINT_PTR id) {
  // Stopped, not deleted: the handler of this very timer's tick may be the one killing it.
  const auto it = impl_->timers.find(id);
  if (it != impl_->timers.end()) it->second->stop();
}

bool QtDialogHost::TimerActive(UINT_PTR id) const {
  const auto it = impl_->timers.find(id);
  return it != impl_->timers.end() && it->second->isActive();
}

std::uint32_t QtDialogHost::timeGetTime() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

void QtDialogHost::timeBeginPeriod(unsigned ms) {
  // QTimer's precise timers already keep millisecond accuracy; nothing to raise.
  impl_->timerResolution = ms;
}

unsigned QtDialogHost::TimerResolution() const { return impl_->timerResolution; }

void QtDialogHost::Sleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
