#pragma once
// Calls one callback when something changed, with no lock held while it runs, so that the callback
// may change the unit again.
//
// Calls are serialised and none is lost: every Notify() makes exactly one call. A Notify() that
// comes while a call runs (from inside the callback, or from another thread) is counted and made
// by the thread running the call once that call returns, so no thread ever waits for a callback
// but Set().
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vunit {

class ChangeNotifier {
 public:
  // Replaces the callback (nullptr: none). Once it returns, the previous callback is no longer
  // running and is never called again. Must not be called from inside the callback.
  void Set(std::function<void()> callback);
  void Notify();

 private:
  std::mutex mutex_;
  std::condition_variable callEnded_;
  // Shared so that a call runs on the callback object itself (its captured state persists from
  // call to call) while Set() may swap in another.
  std::shared_ptr<std::function<void()>> callback_;
  std::uint64_t generation_ = 0;  // counts Set() calls
  std::uint64_t pending_ = 0;     // calls owed
  bool dispatching_ = false;      // a thread is making the owed calls
  bool inCall_ = false;           // ... and is inside one, of callback generation callGeneration_
  std::uint64_t callGeneration_ = 0;
};

}  // namespace vunit
