#pragma once
// A manual-reset event that any thread may set and wait on, and whose file descriptor poll() can
// watch next to a device's. Created unsignalled.
#include <atomic>

namespace platform {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Valid() const { return fd_ >= 0; }
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }  // no system call: asked per report
  // Waits at most timeoutMs (negative: forever). True when the event is set.
  bool Wait(int timeoutMs) const;
  int Fd() const { return fd_; }  // readable while set

 private:
  int fd_;
  std::atomic<bool> set_{false};
};

// A wake-up call to one waiting thread: Notify() from any thread ends the thread's current or next
// Wait, which takes every notification given so far. A notification given between the waiter's
// look at its work and its Wait is not lost.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();
  // Waits at most timeoutMs (negative: forever) for a notification or for stop; true when stop
  // is set.
  bool Wait(const Event& stop, int timeoutMs);

 private:
  int fd_;
};

}  // namespace platform
