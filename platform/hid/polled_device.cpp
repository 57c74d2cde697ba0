// Transfers on a descriptor that poll() watches: a unit's socket or a hidraw node. Each message
// is one report, byte 0 the report id; stop, close, the device going and data are one wait.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hid/hid_device_internal.h"

namespace platform::hid_internal {

namespace {

// A unit that hung up, or a hidraw node whose device was unplugged.
bool GoneError(int err) {
  return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == EIO || err == ENODEV || err == ESHUTDOWN;
}

class PolledDevice final : public HidDevice {
 public:
  PolledDevice(int fd, const ReportLengths& lengths, NodeKind kind)
      : fd_(fd), kind_(kind), idOffset_(kind == NodeKind::Hidraw && !lengths.reportIds ? 1 : 0) {
    caps_.InputReportByteLength = lengths.input;
    caps_.OutputReportByteLength = lengths.output;
  }
  // Only now, when no thread can be polling it any more, may the descriptor number be reused.
  ~PolledDevice() override { ::close(fd_); }

  IoStatus Read(std::uint8_t* buf, std::size_t len, const Event& stop, std::size_t* received) override {
    if (len <= idOffset_) return IoStatus::Failed;
    for (;;) {
      const short ready = WaitFor(POLLIN | POLLRDHUP, stop);
      if (ready < 0) return ready == kStopped ? IoStatus::Stopped : IoStatus::DeviceGone;
      // A report longer than len loses its tail; the next read starts at the next report.
      const ssize_t n = ::read(fd_, buf + idOffset_, len - idOffset_);
      const bool hungUp = (ready & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
      if (n > 0 || (n == 0 && !hungUp)) {  // an empty message is an empty report
        // Without report ids hidraw leaves out the id byte; the transport expects one (0) in front.
        if (idOffset_ != 0) buf[0] = 0;
        if (received != nullptr) *received = idOffset_ + static_cast<std::size_t>(n);
        return IoStatus::Completed;
      }
      if (n == 0) return IoStatus::DeviceGone;  // the end of the stream
      const int err = errno;
      if (err == EAGAIN || err == EINTR) {
        if (hungUp) return IoStatus::DeviceGone;  // nothing left to read, and nothing will come
        continue;
      }
      return closed_.IsSet() || GoneError(err) ? IoStatus::DeviceGone : IoStatus::Failed;
    }
  }

  IoStatus Write(const std::uint8_t* buf, std::size_t len, const Event& stop) override {
    for (;;) {
      const short ready = WaitFor(POLLOUT, stop);
      if (ready < 0) return ready == kStopped ? IoStatus::Stopped : IoStatus::DeviceGone;
      // A message goes whole or not at all. A unit that has gone must not raise SIGPIPE.
      const ssize_t n = kind_ == NodeKind::Socket ? ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                  : ::write(fd_, buf, len);
      if (n >= 0) return IoStatus::Completed;
      const int err = errno;
      if (err == EAGAIN || err == EINTR) {
        if ((ready & (POLLHUP | POLLERR)) != 0) return IoStatus::DeviceGone;
        continue;
      }
      return closed_.IsSet() || GoneError(err) ? IoStatus::DeviceGone : IoStatus::Failed;
    }
  }

  void Close() override {
    closed_.Set();
    // Ends the unit's side of the connection at once, while the descriptor stays valid for a
    // thread still using it. A hidraw node has no such side.
    if (kind_ == NodeKind::Socket) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static constexpr short kStopped = -1;
  static constexpr short kClosed = -2;

  // Waits until the descriptor reports one of events (returns its revents), the device is closed
  // or stop is set. A closed device wins over stop, and stop over a ready descriptor, so that a
  // thread told to end does end even while the unit keeps sending.
  short WaitFor(short events, const Event& stop) {
    for (;;) {
      pollfd fds[3] = {{closed_.Fd(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}, {fd_, events, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return kClosed;  // only for a broken descriptor set; nothing would ever wake us again
      }
      if (fds[0].revents != 0) return kClosed;
      if (fds[1].revents != 0) return kStopped;
      if (fds[2].revents != 0) return fds[2].revents;
    }
  }

  const int fd_;
  const NodeKind kind_;
  const std::size_t idOffset_;
  Event closed_;
};

}  // namespace

std::unique_ptr<HidDevice> MakePolledDevice(int fd, const ReportLengths& lengths, NodeKind kind) {
  return std::make_unique<PolledDevice>(fd, lengths, kind);
}

}  // namespace platform::hid_internal
