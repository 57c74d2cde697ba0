#include "vunit/change_notifier.h"

namespace vunit {

void ChangeNotifier::Set(std::function<void()> callback) {
  std::unique_lock lock(mutex_);
  callback_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
  const std::uint64_t generation = ++generation_;
  // A call of the new callback may run on; one of an older one must end first.
  callEnded_.wait(lock, [&] { return !inCall_ || callGeneration_ == generation; });
}

void ChangeNotifier::Notify() {
  std::unique_lock lock(mutex_);
  ++pending_;
  if (dispatching_) return;  // the thread making the calls makes this one too, in turn
  dispatching_ = true;
  while (pending_ > 0) {
    --pending_;
    const std::shared_ptr<std::function<void()>> callback = callback_;
    if (!callback) continue;
    inCall_ = true;
    callGeneration_ = generation_;
    lock.unlock();
    (*callback)();
    lock.lock();
    inCall_ = false;
    callEnded_.notify_all();
  }
  dispatching_ = false;
}

}  // namespace vunit
