// The virtual unit's server thread: it accepts one tool at a time on the unit's socket, sends the
// report descriptor, answers every output report through the firmware model and the fault modes,
// and sends live reports at the configured rate.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "vunit/live_pacing.h"
#include "vunit/report_descriptor.h"
#include "vunit/virtual_unit.h"

namespace vunit {

namespace {

using Clock = LivePacing::Clock;

void DrainWake(int fd) {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

enum class SendResult { Sent, Full, Failed };

SendResult SendNow(int conn, const Report& report) {
  for (;;) {
    if (::send(conn, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::Full : SendResult::Failed;
  }
}

timespec ToTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr long long kNsPerSecond = 1000000000;
  return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

}  // namespace

// One connection being served. The server never blocks on a full socket: it keeps taking output
// reports while the tool is not reading, and sends what waits in `queue` when there is room again.
struct VirtualUnit::Connection {
  struct Pending {
    PendingKind kind;
    Report bytes;
  };
  Connection(int conn, int inputDataBytes) : fd(conn), misbehaviour(inputDataBytes) {}

  int fd;
  int outputLength = 0;  // what an output report should be, report id included
  int configuredRate = 0;
  Faults faults;        // as last looked at
  bool reading = true;  // not StopReading
  bool sending = true;  // not StopSending
  std::deque<Pending> queue;
  Misbehaviour misbehaviour;
  LivePacing pacing;
  // Room for the longest report and then some, so an oversized one is noticed, not cut silently.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(static_cast<std::size_t>(kMaxDataBytes) + 2);
};

bool VirtualUnit::StopRequested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void VirtualUnit::Serve(int listenFd, int wakeFd) {
  // stop_ is looked at after every wake-up and before every wait: the wake-up that asked to
  // stop may have been taken while a connection was served.
  while (!StopRequested()) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) DrainWake(wakeFd);
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      outgoing_.clear();  // live reports asked for while no tool was there
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const bool pullOut = ServeConnection(conn, listenFd, wakeFd);
    ::close(conn);
    EndConnection(pullOut);
    if (pullOut) break;
  }
  ::close(listenFd);
}

void VirtualUnit::EndConnection(bool pullOut) {
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    Log("tool disconnected");
  }
  changed_.notify_all();
  NotifyChange();
  if (!pullOut) return;
  // As Unplug() does, but from this thread: whoever plugs or unplugs next joins it.
  ::unlink(socketPath_.c_str());
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    outgoing_.clear();
    Log("unplugged itself (fault unplug-after-writes)");
  }
  changed_.notify_all();
  NotifyChange();
}

bool VirtualUnit::ServeConnection(int conn, int listenFd, int wakeFd) {
  Connection c = OpenConnection(conn);
  changed_.notify_all();
  NotifyChange();
  if (!c.faults.On(Fault::StopSending) && !Flush(c)) return false;
  for (;;) {
    pollfd fds[3] = {{conn, 0, 0}, {listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (!WaitForEvents(c, fds)) return false;
    if (fds[2].revents & POLLIN) DrainWake(wakeFd);
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      LookAtFaultsAfterWait(c);
    }
    if (fds[1].revents & POLLIN) RefuseSecondConnection(listenFd);
    const short events = fds[0].revents;
    if (!c.reading && (events & (POLLHUP | POLLERR))) return false;  // gone, unread reports and all
    if (c.reading && (events & (POLLIN | POLLHUP | POLLERR))) {
      const Received received = ReceiveOne(c, events);
      if (received != Received::Continue) return received == Received::PullOut;
    }
    if (c.sending && !Flush(c)) return false;
    if (c.sending && !SendLiveReportsDue(c)) return false;
  }
}

VirtualUnit::Connection VirtualUnit::OpenConnection(int conn) {
  std::lock_guard lock(mutex_);
  Connection c(conn, inputDataBytes_);
  connected_ = true;
  connection_ = {};
  outgoing_.clear();
  c.outputLength = 1 + outputDataBytes_;
  c.faults = faults_;
  c.configuredRate = options_.reportsPerSecond;
  const int announced = AnnouncedInputDataBytes(c.faults, inputDataBytes_);
  c.queue.push_back({PendingKind::Descriptor, BuildReportDescriptor(announced, outputDataBytes_)});
  Log("tool connected");
  if (announced != inputDataBytes_)
    Log("the descriptor announces " + std::to_string(announced) + " input data bytes, the unit sends " +
        std::to_string(inputDataBytes_) + " (fault lying-descriptor)");
  return c;
}

// Waits for the tool, a second connection, a wake-up or the next live report. False when the
// wait failed.
bool VirtualUnit::WaitForEvents(Connection& c, pollfd (&fds)[3]) {
  {
    std::lock_guard lock(mutex_);
    c.faults = faults_;
  }
  c.pacing.SetRate(LiveReportRate(c.faults, c.configuredRate), Clock::now());
  c.reading = !c.faults.On(Fault::StopReading);
  c.sending = !c.faults.On(Fault::StopSending);
  fds[0].events = static_cast<short>((c.reading ? POLLIN : 0) | (c.sending && !c.queue.empty() ? POLLOUT : 0));
  timespec timeout{};
  timespec* timeoutPtr = nullptr;
  if (c.pacing.Active() && c.sending) {
    timeout = ToTimespec(c.pacing.Wait(Clock::now()));
    timeoutPtr = &timeout;
  }
  return ::ppoll(fds, 3, timeoutPtr, nullptr) >= 0 || errno == EINTR;
}

void VirtualUnit::LookAtFaultsAfterWait(Connection& c) {
  // A fault switched while the server waited counts from here: once SetFault returns, nothing is
  // read or sent against it.
  c.faults = faults_;
  c.reading = c.reading && !c.faults.On(Fault::StopReading);
  c.sending = !c.faults.On(Fault::StopSending);
  for (Report& r : outgoing_) {
    Enqueue(c, PendingKind::Live, std::move(r));
    EnqueueExtras(c, true);
  }
  outgoing_.clear();
}

void VirtualUnit::RefuseSecondConnection(int listenFd) {
  // One tool at a time: a second connection is accepted and closed at once, so its client sees
  // the end of the stream instead of waiting for a descriptor that never comes.
  const int extra = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (extra < 0) return;
  ::close(extra);
  std::lock_guard lock(mutex_);
  Log("second connection refused: a tool is already connected");
}

// Takes one output report, if one is there, and queues what answers it.
VirtualUnit::Received VirtualUnit::ReceiveOne(Connection& c, short events) {
  const ssize_t n = ::recv(c.fd, c.buf.data(), c.buf.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Received::Closed;
  if (n == 0 && (events & POLLHUP)) return Received::Closed;  // the tool closed the connection
  if (n < 0) return Received::Continue;
  const std::size_t got = std::min(static_cast<std::size_t>(n), c.buf.size());
  const Report report(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(got));
  std::optional<Report> reply;
  OutputVerdict verdict;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(report);
    std::string line;
    reply = model_.HandleOutputReport(report, &line);
    if (n != c.outputLength)
      line += " (report of " + std::to_string(n) + " bytes, expected " + std::to_string(c.outputLength) + ")";
    verdict = JudgeOutputReport(report, reply.has_value(), faults_, writesSinceFault_);
    if (!verdict.answer) reply.reset();
    Log(line + verdict.note);
  }
  SaveMemoryIfChanged();
  if (reply) {
    Enqueue(c, PendingKind::Reply, std::move(*reply));
    EnqueueExtras(c, false);
  } else {
    c.queue.push_back({PendingKind::Handled, {}});
  }
  if (!verdict.pullOut) return Received::Continue;
  if (c.sending) Flush(c);  // what can still go out before the cable does
  return Received::PullOut;
}

// What goes out passes the short / long report faults; after it, what the faults add.
void VirtualUnit::Enqueue(Connection& c, PendingKind kind, Report bytes) {
  c.queue.push_back({kind, c.misbehaviour.Reshape(std::move(bytes), c.faults)});
}

void VirtualUnit::EnqueueExtras(Connection& c, bool afterLive) {
  for (Report& extra : c.misbehaviour.ExtrasAfter(afterLive, c.faults))
    c.queue.push_back({PendingKind::Extra, std::move(extra)});
}

// Sends what it can from the front of the queue. False when the connection failed.
bool VirtualUnit::Flush(Connection& c) {
  while (!c.queue.empty()) {
    Connection::Pending& front = c.queue.front();
    if (front.kind != PendingKind::Handled) {
      const SendResult result = SendNow(c.fd, front.bytes);
      if (result == SendResult::Full) return true;
      if (result == SendResult::Failed) return false;
    }
    const PendingKind kind = front.kind;
    c.queue.pop_front();
    if (CountSent(kind)) {
      changed_.notify_all();
      NotifyChange();
    }
  }
  return true;
}

// Counts what went out. True when it completed an output report, which watchers are told of.
bool VirtualUnit::CountSent(PendingKind kind) {
  if (kind == PendingKind::Descriptor) return false;
  std::lock_guard lock(mutex_);
  if (kind != PendingKind::Handled) ++connection_.sent;
  if (kind == PendingKind::Live) ++liveSent_;
  if (kind == PendingKind::Live || kind == PendingKind::Extra) return false;
  ++handled_;  // together with sent, so that a watcher never sees the count before the reply
  ++connection_.received;
  return true;
}

// The live reports that fell due. False when the connection failed.
bool VirtualUnit::SendLiveReportsDue(Connection& c) {
  if (!c.pacing.Due(Clock::now())) return true;
  const int burst = LiveReportBurst(c.faults);
  for (int i = 0; i < burst && c.pacing.Due(Clock::now()); ++i) {
    // A sample that finds the tool not reading is lost, as on USB.
    if (c.queue.empty()) {
      Report live;
      {
        std::lock_guard lock(mutex_);
        live = model_.LiveReport();
      }
      const SendResult result = SendNow(c.fd, c.misbehaviour.Reshape(std::move(live), c.faults));
      if (result == SendResult::Failed) return false;
      if (result == SendResult::Sent) {
        CountSent(PendingKind::Live);
        EnqueueExtras(c, true);
      }
      if (!Flush(c)) return false;
    }
    c.pacing.Advance();
  }
  c.pacing.DropBacklog(Clock::now());
  return true;
}

}  // namespace vunit
