// Opening a virtual unit: one SOCK_SEQPACKET connection per unit. The unit's first message is its
// report descriptor; every later message is one report, byte 0 the report id, in either direction.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hid/hid_device_internal.h"
#include "platform/hid/unit_lock.h"
#include "platform/hid/unix_address.h"
#include "platform/hid/utf8.h"

namespace platform::hid_internal {

namespace {

// The unit sends its descriptor as soon as it accepts; one that is busy with another tool leaves
// the connection in its backlog and never does. The wait holds the user-interface thread.
std::atomic<int> descriptorWaitMs{100};

// A unit's connection together with the lock that keeps other tools away from the unit.
class LockedUnit final : public HidDevice {
 public:
  LockedUnit(std::unique_ptr<HidDevice> device, int lockFd) : device_(std::move(device)), lockFd_(lockFd) {
    caps_ = device_->Caps();
  }
  ~LockedUnit() override {
    device_.reset();  // the connection ends before the unit is free for another tool
    ::close(lockFd_);
  }
  IoStatus Read(std::uint8_t* buf, std::size_t len, const Event& stop, std::size_t* received) override {
    return device_->Read(buf, len, stop, received);
  }
  BatchRead ReadBatch(std::span<std::uint8_t* const> bufs, std::size_t len, const Event& stop,
                      std::span<std::size_t> received) override {
    return device_->ReadBatch(bufs, len, stop, received);
  }
  void Pause(int ms, const Event& stop) override { device_->Pause(ms, stop); }
  IoStatus Write(const std::uint8_t* buf, std::size_t len, const Event& stop) override {
    return device_->Write(buf, len, stop);
  }
  void Close() override { device_->Close(); }

 private:
  std::unique_ptr<HidDevice> device_;
  const int lockFd_;
};

}  // namespace

}  // namespace platform::hid_internal

namespace platform {
void SetUnitDescriptorWait(std::chrono::milliseconds wait) {
  hid_internal::descriptorWaitMs.store(static_cast<int>(wait.count()));
}
}  // namespace platform

namespace platform::hid_internal {

namespace {
HidOpenResult ConnectUnitSocket(const std::string& path);
}  // namespace

HidOpenResult OpenUnitSocket(const std::string& path) {
  // Locked before connecting: a unit serves one connection, and a second tool must not take its place.
  int lockError = 0;
  const int lockFd = LockUnitSocket(path, &lockError);
  if (lockFd < 0) {
    const std::wstring why =
        lockError == EWOULDBLOCK ? FromUtf8(InUseText(UnitLockHolder(path))) : L"cannot lock: " + ErrnoText(lockError);
    return {nullptr, Why(path, why), lockError};
  }
  HidOpenResult opened = ConnectUnitSocket(path);
  if (!opened.device) {
    ::close(lockFd);
    return opened;
  }
  opened.device = std::make_unique<LockedUnit>(std::move(opened.device), lockFd);
  return opened;
}

namespace {

HidOpenResult ConnectUnitSocket(const std::string& path) {
  const std::optional<sockaddr_un> addr = UnixSocketAddress(path);
  if (!addr) return {nullptr, Why(path, L"path too long for a socket")};

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, Why(path, L"cannot create a socket: " + ErrnoText(errno))};
  auto fail = [&](const std::wstring& what) {
    ::close(fd);
    return HidOpenResult{nullptr, Why(path, what)};
  };

  // A Unix socket connects at once or not at all; EAGAIN means the unit's backlog is full.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    if (err == ECONNREFUSED) return fail(L"the unit does not listen (left behind by a unit that ended?)");
    if (err == EAGAIN) return fail(L"the unit is busy");
    HidOpenResult failed = fail(L"cannot connect: " + ErrnoText(err));
    failed.errorNumber = err;
    return failed;
  }

  pollfd p{fd, POLLIN, 0};
  int r;
  const int waitMs = descriptorWaitMs.load();
  while ((r = ::poll(&p, 1, waitMs)) < 0 && errno == EINTR) {
  }
  if (r == 0) {
    return fail(L"no report descriptor within " + std::to_wstring(waitMs) +
                L" ms (is another tool connected to the unit?)");
  }
  if (r < 0) return fail(L"cannot wait for the report descriptor: " + ErrnoText(errno));

  std::vector<std::uint8_t> descriptor(kMaxDescriptorSize);
  ssize_t n;
  while ((n = ::recv(fd, descriptor.data(), descriptor.size(), MSG_DONTWAIT | MSG_TRUNC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return fail(L"cannot read the report descriptor: " + ErrnoText(errno));
  if (n == 0) return fail(L"the unit closed the connection before sending its report descriptor");
  if (static_cast<std::size_t>(n) > descriptor.size())
    return fail(L"report descriptor of " + std::to_wstring(n) + L" bytes, longer than " +
                std::to_wstring(kMaxDescriptorSize));

  const auto lengths = ParseReportLengths(descriptor.data(), static_cast<std::size_t>(n));
  if (!lengths) return fail(L"malformed report descriptor");
  return {MakePolledDevice(fd, *lengths, NodeKind::Socket), {}};
}

}  // namespace

}  // namespace platform::hid_internal
