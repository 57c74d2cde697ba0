#pragma once
// A manual-reset event that any thread may set and wait on, and whose file descriptor poll() can
// watch next to a device's. Created unsignalled.
namespace platform {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Valid() const { return fd_ >= 0; }
  void Set();
  bool IsSet() const;
  // Waits at most timeoutMs (negative: forever). True when the event is set.
  bool Wait(int timeoutMs) const;
  int Fd() const { return fd_; }  // readable while set

 private:
  int fd_;
};

}  // namespace platform
