// A virtual unit: one SOCK_SEQPACKET connection per unit. The unit's first message is its report
// descriptor; every later message is one report, byte 0 the report id, in either direction.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/hid/hid_device_internal.h"
#include "platform/hid/utf8.h"

namespace platform::hid_internal {

namespace {

// The unit sends its descriptor as soon as it accepts; one that is busy with another tool leaves
// the connection in its backlog and never does.
constexpr int kDescriptorTimeoutMs = 1000;

bool PeerGone(int err) { return err == ECONNRESET || err == EPIPE || err == ENOTCONN; }

class SocketDevice final : public HidDevice {
 public:
  SocketDevice(int fd, const ReportLengths& lengths) : fd_(fd) {
    caps_.InputReportByteLength = lengths.input;
    caps_.OutputReportByteLength = lengths.output;
  }
  // Only now, when no thread can be polling it any more, may the descriptor number be reused.
  ~SocketDevice() override { ::close(fd_); }

  IoStatus Read(std::uint8_t* buf, std::size_t len, const Event& stop) override {
    for (;;) {
      const short ready = WaitFor(POLLIN | POLLRDHUP, stop);
      if (ready < 0) return ready == kStopped ? IoStatus::Stopped : IoStatus::DeviceGone;
      // MSG_TRUNC drops what does not fit, so the next read starts at the next report.
      const ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0) return IoStatus::Completed;
      if (n == 0) {
        // The end of the stream and an empty message both read as 0; only the former hangs up.
        if ((ready & (POLLHUP | POLLRDHUP)) != 0) return IoStatus::DeviceGone;
        return IoStatus::Completed;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      if (closed_.IsSet() || PeerGone(errno)) return IoStatus::DeviceGone;
      return IoStatus::Failed;
    }
  }

  IoStatus Write(const std::uint8_t* buf, std::size_t len, const Event& stop) override {
    for (;;) {
      const short ready = WaitFor(POLLOUT, stop);
      if (ready < 0) return ready == kStopped ? IoStatus::Stopped : IoStatus::DeviceGone;
      const ssize_t n = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return IoStatus::Completed;  // a datagram goes whole or not at all
      if (errno == EAGAIN || errno == EINTR) continue;
      if (closed_.IsSet() || PeerGone(errno)) return IoStatus::DeviceGone;
      return IoStatus::Failed;
    }
  }

  void Close() override {
    closed_.Set();
    // Wakes a thread that is in poll() on the socket and ends the unit's side of the connection,
    // while the descriptor stays valid for that thread.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static constexpr short kStopped = -1;
  static constexpr short kClosed = -2;

  // Waits until the socket reports one of events (returns its revents), the device is closed or
  // stop is set. A closed device wins over stop, and stop over a ready socket, so that a thread
  // told to end does end even while the unit keeps sending.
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
  Event closed_;
};

std::wstring Why(const std::string& path, const std::wstring& what) {
  return FromUtf8(path) + L": " + what;
}
std::wstring Errno(int err) { return FromUtf8(std::strerror(err)); }

}  // namespace

HidOpenResult OpenUnitSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {nullptr, Why(path, L"path too long for a socket")};
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, Why(path, L"cannot create a socket: " + Errno(errno))};
  auto fail = [&](const std::wstring& what) {
    ::close(fd);
    return HidOpenResult{nullptr, Why(path, what)};
  };

  // A Unix socket connects at once or not at all; EAGAIN means the unit's backlog is full.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err == ECONNREFUSED) return fail(L"the unit does not listen (left behind by a unit that ended?)");
    if (err == EAGAIN) return fail(L"the unit is busy");
    return fail(L"cannot connect: " + Errno(err));
  }

  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, kDescriptorTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (r == 0) return fail(L"no report descriptor within 1 s (is another tool connected to the unit?)");
  if (r < 0) return fail(L"cannot wait for the report descriptor: " + Errno(errno));

  std::vector<std::uint8_t> descriptor(kMaxDescriptorSize);
  ssize_t n;
  while ((n = ::recv(fd, descriptor.data(), descriptor.size(), MSG_DONTWAIT | MSG_TRUNC)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return fail(L"cannot read the report descriptor: " + Errno(errno));
  if (n == 0) return fail(L"the unit closed the connection before sending its report descriptor");
  if (static_cast<std::size_t>(n) > descriptor.size())
    return fail(L"report descriptor of " + std::to_wstring(n) + L" bytes, longer than " +
                std::to_wstring(kMaxDescriptorSize));

  const auto lengths = ParseReportLengths(descriptor.data(), static_cast<std::size_t>(n));
  if (!lengths) return fail(L"malformed report descriptor");
  if (std::wstring why = CheckReportLengths(*lengths, path); !why.empty()) {
    ::close(fd);
    return {nullptr, why};
  }
  return {std::make_unique<SocketDevice>(fd, *lengths), {}};
}

}  // namespace platform::hid_internal
