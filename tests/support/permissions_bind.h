#pragma once
// Holding the calling thread to file permissions even as root, so that a test can meet a file or
// socket it may not open whoever runs it.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// While it lives, the calling thread (which runs the dialog) is held to file permissions even as
// root, so that a socket of mode 0 cannot be connected to.
class PermissionsBind {
 public:
  PermissionsBind() {
    if (::geteuid() != 0) return;
    held_ = Capabilities(saved_);
    __user_cap_data_struct bound[2] = {saved_[0], saved_[1]};
    bound[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = held_ && Set(bound);
  }
  ~PermissionsBind() {
    if (held_) Set(saved_);
  }
  bool Holds() const { return ::geteuid() != 0 || held_; }

 private:
  static bool Capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool Set(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  __user_cap_data_struct saved_[2]{};
  bool held_ = false;
};
