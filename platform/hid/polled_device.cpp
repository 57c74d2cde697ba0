// Transfers on a descriptor that poll() watches: a unit's socket or a hidraw node. Each message
// is one report, byte 0 the report id; stop, close, the device going and data are one wait. A read
// takes every report already waiting: recvmmsg() on a socket, a non-blocking read() loop on hidraw.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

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
    std::size_t got = 0;
    const BatchRead read = ReadBatch(std::span(&buf, 1), len, stop, std::span(&got, 1));
    if (read.taken == 1 && received != nullptr) *received = got;
    return read.status;
  }

  BatchRead ReadBatch(std::span<std::uint8_t* const> bufs, std::size_t len, const Event& stop,
                      std::span<std::size_t> received) override {
    if (len <= idOffset_ || bufs.empty() || received.size() < bufs.size()) return {0, IoStatus::Failed};
    for (;;) {
      const short ready = WaitFor(POLLIN | POLLRDHUP, stop);
      if (ready < 0) return {0, ready == kStopped ? IoStatus::Stopped : IoStatus::DeviceGone};
      const bool hungUp = (ready & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
      const BatchRead read =
          kind_ == NodeKind::Socket ? ReceiveWaiting(bufs, len, received) : ReadWaiting(bufs, len, received, hungUp);
      if (read.taken != 0 || read.status != IoStatus::Completed) return read;
      if (hungUp) return {0, IoStatus::DeviceGone};  // nothing left to read, and nothing will come
    }
  }

  // The pause watches the descriptor only where that costs nothing per report: a socket wakes a
  // waiter for a hang-up without waking it for data, while hidraw wakes every waiter at every
  // report. An unplugged hidraw node shows at the next read instead, at most ms later.
  void Pause(int ms, const Event& stop) override {
    pollfd fds[3] = {{closed_.Fd(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}, {fd_, POLLRDHUP, 0}};
    // A signal ends the pause early, which only means reading sooner.
    (void)::poll(fds, kind_ == NodeKind::Socket ? 3 : 2, ms);
  }

  IoStatus Write(const std::uint8_t* buf, std::size_t len, const Event& stop) override {
    for (;;) {
      const short ready = WaitFor(POLLOUT, stop);
      if (ready < 0) return ready == kStopped ? IoStatus::Stopped : IoStatus::DeviceGone;
      // A message goes whole or not at all. A unit that has gone must not raise SIGPIPE.
      const ssize_t n =
          kind_ == NodeKind::Socket ? ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, buf, len);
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

  // A report of n bytes read into buf + idOffset_. Without report ids hidraw leaves out the id
  // byte; the transport expects one (0) in front.
  std::size_t Took(std::uint8_t* buf, std::size_t n) const {
    if (idOffset_ != 0) buf[0] = 0;
    return idOffset_ + n;
  }

  IoStatus ReadError(int err) const {
    return closed_.IsSet() || GoneError(err) ? IoStatus::DeviceGone : IoStatus::Failed;
  }

  // The hidraw node, after poll() found it ready: one non-blocking read per report. Completed with
  // nothing taken when nothing was there after all.
  BatchRead ReadWaiting(std::span<std::uint8_t* const> bufs, std::size_t len, std::span<std::size_t> received,
                        bool hungUp) {
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      // A report longer than len loses its tail; the next read starts at the next report.
      const ssize_t n = ::read(fd_, bufs[i] + idOffset_, len - idOffset_);
      if (n > 0 || (n == 0 && !hungUp)) {  // an empty message is an empty report
        received[i] = Took(bufs[i], static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return {i, IoStatus::DeviceGone};  // the end of the stream
      const int err = errno;
      if (err == EAGAIN || err == EINTR) return {i, IoStatus::Completed};
      return {i, ReadError(err)};
    }
    return {bufs.size(), IoStatus::Completed};
  }

  // The unit's socket, after poll() found it ready: every waiting message in one system call.
  BatchRead ReceiveWaiting(std::span<std::uint8_t* const> bufs, std::size_t len, std::span<std::size_t> received) {
    const std::size_t count = std::min(bufs.size(), kMaxBatch);
    if (messages_.size() < count) {
      messages_.resize(count);
      vectors_.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      vectors_[i] = {bufs[i], len};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    // A message longer than len loses its tail, as with read().
    const int n = ::recvmmsg(fd_, messages_.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR) return {0, IoStatus::Completed};
      return {0, ReadError(err)};
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      // At the end of the stream every further entry comes back empty; an empty message from a
      // unit that is still there is an empty report.
      if (messages_[i].msg_len == 0 && HungUp()) return {i, IoStatus::DeviceGone};
      received[i] = Took(bufs[i], messages_[i].msg_len);
    }
    return {static_cast<std::size_t>(n), IoStatus::Completed};
  }

  bool HungUp() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }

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

  // The most messages one system call takes: a whole input ring.
  static constexpr std::size_t kMaxBatch = 256;

  const int fd_;
  const NodeKind kind_;
  const std::size_t idOffset_;
  Event closed_;
  // The read thread's, kept between batches.
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
};

}  // namespace

std::unique_ptr<HidDevice> MakePolledDevice(int fd, const ReportLengths& lengths, NodeKind kind) {
  return std::make_unique<PolledDevice>(fd, lengths, kind);
}

}  // namespace platform::hid_internal
