#include "vunit/virtual_unit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/hid/units_dir.h"
#include "vunit/memory_file.h"
#include "vunit/report_descriptor.h"

#ifndef HBCAL_VENDOR_ID
#error "HBCAL_VENDOR_ID must be defined by the build"
#endif

namespace vunit {

namespace {

constexpr std::size_t kLogLines = 200;
constexpr int kMaxReportsPerSecond = 1000;
using Clock = std::chrono::steady_clock;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void Wake(int fd) {
  const std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only means it is already readable.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void DrainWake(int fd) {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

bool FillAddress(const std::string& path, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a unit is listening on path: a socket file whose listener is gone refuses the
// connection, so it is a leftover and may be replaced.
bool SomeoneListens(const sockaddr_un& sa) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const bool listens = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return listens;
}

std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

bool DataBytesInRange(int n) { return n >= kMinDataBytes && n <= kMaxDataBytes; }

}  // namespace

std::uint16_t DefaultVendorId() { return static_cast<std::uint16_t>(HBCAL_VENDOR_ID); }

std::string CheckOptions(const UnitOptions& options) {
  if (!platform::ParseUnitSocketName(platform::UnitSocketFileName({options.vendorId, options.productId, options.label})))
    return "label \"" + options.label + "\": use 1 to 32 of A-Z a-z 0-9 _ -";
  if (options.reportsPerSecond < 0 || options.reportsPerSecond > kMaxReportsPerSecond)
    return "report rate " + std::to_string(options.reportsPerSecond) + ": use 0 to " +
           std::to_string(kMaxReportsPerSecond);
  if (!DataBytesInRange(options.inputDataBytes) || !DataBytesInRange(options.outputDataBytes))
    return "report data bytes: use " + std::to_string(kMinDataBytes) + " to " + std::to_string(kMaxDataBytes);
  if (!options.preset.empty() && !PresetMemory(options.preset, options.variant))
    return "memory preset \"" + options.preset + "\": " + PresetNameList();
  for (const MemoryPoke& poke : options.pokes)
    if (!PokeFits(poke)) return "poke: the bytes must lie in 8000 to 80FF";
  return {};
}

VirtualUnit::VirtualUnit(UnitOptions options)
    : options_(std::move(options)),
      model_(options_.variant, options_.inputDataBytes),
      inputDataBytes_(options_.inputDataBytes),
      outputDataBytes_(options_.outputDataBytes),
      faults_(options_.faults) {
  const std::string dir = options_.dir.empty() ? platform::DefaultUnitsDir() : options_.dir;
  socketPath_ = dir + "/" + platform::UnitSocketFileName({options_.vendorId, options_.productId, options_.label});
  optionsError_ = CheckOptions(options_);
  if (optionsError_.empty() && !options_.memoryFile.empty()) {
    NonVolatileMemory nv = ErasedNonVolatile();
    optionsError_ = LoadMemoryFile(options_.memoryFile, nv);
    model_.SetNonVolatile(nv);
    lastSaved_ = nv;
  }
  if (optionsError_.empty()) {
    if (!options_.preset.empty()) LoadPreset(options_.preset);
    for (const MemoryPoke& poke : options_.pokes) Poke(poke);
  }
  lastError_ = optionsError_;
}

VirtualUnit::~VirtualUnit() { Unplug(); }

// --- Plugging ----------------------------------------------------------------------------------

bool VirtualUnit::Plug() {
  std::lock_guard plugLock(plugMutex_);
  auto fail = [this](std::string why) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(why);
    Log("plug failed: " + lastError_);
    return false;
  };
  {
    std::lock_guard lock(mutex_);
    if (plugged_) return true;
  }
  JoinServer();  // one that ended when the unit pulled itself out
  if (!optionsError_.empty()) return fail(optionsError_);
  const std::string dir = socketPath_.substr(0, socketPath_.rfind('/'));
  if (std::string why = platform::PrepareUnitsDir(dir); !why.empty()) return fail(why);

  sockaddr_un sa;
  if (!FillAddress(socketPath_, sa)) return fail(socketPath_ + ": path too long for a socket");
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socketPath_ + ": exists and is not a socket");
    if (SomeoneListens(sa)) return fail(socketPath_ + ": another unit with this label is plugged");
    ::unlink(socketPath_.c_str());
  }

  const int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return fail(Errno("socket"));
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd, 4) != 0) {
    std::string why = Errno(socketPath_.c_str());
    ::close(listenFd);
    return fail(why);
  }
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    std::string why = Errno("eventfd");
    ::close(listenFd);
    ::unlink(socketPath_.c_str());
    return fail(why);
  }
  {
    std::lock_guard lock(mutex_);
    plugged_ = true;
    stop_ = false;
    wakeFd_ = wakeFd;
    lastError_.clear();
    outgoing_.clear();
    Log("plugged in: " + socketPath_);
  }
  server_ = std::thread(&VirtualUnit::Serve, this, listenFd, wakeFd);
  changed_.notify_all();
  NotifyChange();
  return true;
}

void VirtualUnit::Unplug() {
  std::lock_guard plugLock(plugMutex_);
  bool wasPlugged = false;
  {
    std::lock_guard lock(mutex_);
    wasPlugged = plugged_;
    if (wasPlugged) {
      stop_ = true;
      Wake(wakeFd_);
    }
  }
  // Remove the name first so that nothing new connects while the server winds down.
  if (wasPlugged) ::unlink(socketPath_.c_str());
  JoinServer();
  if (!wasPlugged) return;
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    connected_ = false;
    outgoing_.clear();
    Log("unplugged");
  }
  changed_.notify_all();
  NotifyChange();
}

void VirtualUnit::JoinServer() {
  if (!server_.joinable()) return;
  server_.join();
  std::lock_guard lock(mutex_);
  ::close(wakeFd_);
  wakeFd_ = -1;
}

bool VirtualUnit::Plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

std::string VirtualUnit::SocketPath() const { return socketPath_; }

std::string VirtualUnit::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

bool VirtualUnit::SetReportLengths(int inputDataBytes, int outputDataBytes) {
  if (!DataBytesInRange(inputDataBytes) || !DataBytesInRange(outputDataBytes)) return false;
  std::lock_guard plugLock(plugMutex_);
  std::lock_guard lock(mutex_);
  if (plugged_) return false;
  inputDataBytes_ = inputDataBytes;
  outputDataBytes_ = outputDataBytes;
  model_.SetInputDataBytes(inputDataBytes);
  return true;
}

// --- The server thread -------------------------------------------------------------------------

namespace {

enum class SendResult { Sent, Full, Failed };

SendResult SendNow(int conn, const Report& report) {
  for (;;) {
    if (::send(conn, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::Full : SendResult::Failed;
  }
}

}  // namespace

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
    {
      std::lock_guard lock(mutex_);
      connected_ = false;
      Log("tool disconnected");
    }
    changed_.notify_all();
    NotifyChange();
    if (pullOut) {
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
      break;
    }
  }
  ::close(listenFd);
}

// What waits to go to the tool, in order. The server never blocks on a full socket: it keeps
// taking output reports while the tool is not reading, and sends when there is room again.
struct VirtualUnit::Pending {
  enum class Kind {
    Descriptor,  // the first message
    Live,        // a live report asked for with EmitLiveReport
    Reply,       // the memory reply to an output report: that report counts once it is sent
    Handled,     // an output report without a reply: counts when its turn comes
    Extra,       // what a fault mode adds: a stray reply, a report of an unknown id
  };
  Kind kind;
  Report bytes;
};

// Sends what it can from the front of queue. False when the connection failed.
bool VirtualUnit::Flush(int conn, std::deque<Pending>& queue) {
  while (!queue.empty()) {
    Pending& front = queue.front();
    if (front.kind != Pending::Kind::Handled) {
      const SendResult result = SendNow(conn, front.bytes);
      if (result == SendResult::Full) return true;
      if (result == SendResult::Failed) return false;
    }
    const Pending::Kind kind = front.kind;
    queue.pop_front();
    if (kind == Pending::Kind::Descriptor) continue;
    {
      std::lock_guard lock(mutex_);
      if (kind != Pending::Kind::Handled) ++connection_.sent;
      if (kind == Pending::Kind::Live) {
        ++liveSent_;
        continue;
      }
      if (kind == Pending::Kind::Extra) continue;
      ++handled_;  // together with sent, so that a watcher never sees the count before the reply
      ++connection_.received;
    }
    changed_.notify_all();
    NotifyChange();
  }
  return true;
}

bool VirtualUnit::ServeConnection(int conn, int listenFd, int wakeFd) {
  int outputLength;
  int configuredRate;
  Faults faults;
  std::deque<Pending> queue;
  std::optional<Misbehaviour> misbehaviour;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    connection_ = {};
    outgoing_.clear();
    outputLength = 1 + outputDataBytes_;
    faults = faults_;
    misbehaviour.emplace(inputDataBytes_);
    int announced = inputDataBytes_;
    if (faults.On(Fault::LyingDescriptor)) announced = LyingInputDataBytes(inputDataBytes_);
    queue.push_back({Pending::Kind::Descriptor, BuildReportDescriptor(announced, outputDataBytes_)});
    configuredRate = options_.reportsPerSecond;
    Log("tool connected");
    if (announced != inputDataBytes_)
      Log("the descriptor announces " + std::to_string(announced) + " input data bytes, the unit sends " +
          std::to_string(inputDataBytes_) + " (fault lying-descriptor)");
  }
  changed_.notify_all();
  NotifyChange();
  if (!faults.On(Fault::StopSending) && !Flush(conn, queue)) return false;

  // What goes out passes the short / long report faults; after it, what the faults add.
  auto enqueue = [&](Pending::Kind kind, Report bytes) {
    queue.push_back({kind, misbehaviour->Reshape(std::move(bytes), faults)});
  };
  auto addExtras = [&](Pending::Kind after) {
    if (after == Pending::Kind::Live && faults.On(Fault::StrayReplies))
      if (std::optional<Report> stray = misbehaviour->StrayAfterLiveReport()) enqueue(Pending::Kind::Extra, std::move(*stray));
    if (faults.On(Fault::UnknownIds)) queue.push_back({Pending::Kind::Extra, misbehaviour->UnknownIdReport()});
  };

  int rate = -1;
  Clock::duration period{};
  auto next = Clock::now();
  // Room for the longest report and then some, so an oversized one is noticed, not cut silently.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(kMaxDataBytes) + 2);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      faults = faults_;
    }
    if (const int wanted = faults.On(Fault::Flood) ? kFloodRate : configuredRate; wanted != rate) {
      rate = wanted;
      period = rate > 0 ? std::chrono::nanoseconds(std::chrono::seconds(1)) / rate : Clock::duration::zero();
      next = Clock::now() + period;
    }
    bool reading = !faults.On(Fault::StopReading);
    bool sending = !faults.On(Fault::StopSending);
    const short connEvents = static_cast<short>((reading ? POLLIN : 0) | (sending && !queue.empty() ? POLLOUT : 0));
    pollfd fds[3] = {{conn, connEvents, 0}, {listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (rate > 0 && sending) {
      const auto left = std::max(Clock::duration::zero(), next - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      timeoutPtr = &timeout;
    }
    if (::ppoll(fds, 3, timeoutPtr, nullptr) < 0 && errno != EINTR) return false;

    if (fds[2].revents & POLLIN) DrainWake(wakeFd);
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      // A fault switched while the server waited counts from here: once SetFault returns,
      // nothing is read or sent against it.
      faults = faults_;
      reading = reading && !faults.On(Fault::StopReading);
      sending = !faults.On(Fault::StopSending);
      for (Report& r : outgoing_) {
        enqueue(Pending::Kind::Live, std::move(r));
        addExtras(Pending::Kind::Live);
      }
      outgoing_.clear();
    }

    if (fds[1].revents & POLLIN) {
      // One tool at a time: a second connection is accepted and closed at once, so its client
      // sees the end of the stream instead of waiting for a descriptor that never comes.
      const int extra = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra >= 0) {
        ::close(extra);
        std::lock_guard lock(mutex_);
        Log("second connection refused: a tool is already connected");
      }
    }

    if (!reading && (fds[0].revents & (POLLHUP | POLLERR))) return false;  // gone, unread reports and all
    if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(conn, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (n == 0 && (fds[0].revents & POLLHUP)) return false;  // the tool closed the connection
      if (n >= 0) {
        const std::size_t got = std::min(static_cast<std::size_t>(n), buf.size());
        Report report(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
        std::optional<Report> reply;
        bool pullOut = false;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(report);
          std::string line;
          reply = model_.HandleOutputReport(report, &line);
          if (n != outputLength)
            line += " (report of " + std::to_string(n) + " bytes, expected " + std::to_string(outputLength) + ")";
          if (reply && faults_.On(Fault::NoSerialReply) && ReadsSerialBlock(report)) {
            reply.reset();
            line += " (not answered: fault no-serial-reply)";
          }
          if (faults_.On(Fault::UnplugAfterWrites) && IsWriteMemory(report) &&
              ++writesSinceFault_ >= faults_.unplugAfterWrites) {
            faults_.Set(Fault::UnplugAfterWrites, false);
            pullOut = true;
            line += " (write " + std::to_string(writesSinceFault_) + ": fault unplug-after-writes)";
          }
          Log(std::move(line));
        }
        SaveMemoryIfChanged();
        if (reply) {
          enqueue(Pending::Kind::Reply, std::move(*reply));
          addExtras(Pending::Kind::Reply);
        } else {
          queue.push_back({Pending::Kind::Handled, {}});
        }
        if (pullOut) {
          if (sending) Flush(conn, queue);  // what can still go out before the cable does
          return true;
        }
      }
    }

    if (sending && !Flush(conn, queue)) return false;

    if (rate > 0 && sending && Clock::now() >= next) {
      // Flooding, a wake-up that came late sends what fell due meanwhile, up to a limit.
      const int burst = faults.On(Fault::Flood) ? 64 : 1;
      for (int i = 0; i < burst && Clock::now() >= next; ++i) {
        // A sample that finds the tool not reading is lost, as on USB.
        if (queue.empty()) {
          Report live;
          {
            std::lock_guard lock(mutex_);
            live = model_.LiveReport();
          }
          const SendResult result = SendNow(conn, misbehaviour->Reshape(std::move(live), faults));
          if (result == SendResult::Failed) return false;
          if (result == SendResult::Sent) {
            std::lock_guard lock(mutex_);
            ++liveSent_;
            ++connection_.sent;
          }
          if (result == SendResult::Sent) addExtras(Pending::Kind::Live);
          if (!Flush(conn, queue)) return false;
        }
        next += period;
      }
      if (next < Clock::now()) next = Clock::now() + period;  // fell behind: no burst to catch up
    }
  }
}

// --- The connection ----------------------------------------------------------------------------

ConnectionCounts VirtualUnit::CurrentConnection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool VirtualUnit::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool VirtualUnit::WaitForConnected(bool connected, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connected_ == connected; });
}

std::vector<Report> VirtualUnit::ReceivedReports() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void VirtualUnit::ClearReceivedReports() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

std::uint64_t VirtualUnit::ReportsHandled() const {
  std::lock_guard lock(mutex_);
  return handled_;
}

bool VirtualUnit::WaitForReports(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return handled_ >= n; });
}

bool VirtualUnit::EmitLiveReport() {
  std::lock_guard lock(mutex_);
  if (!connected_) return false;
  outgoing_.push_back(model_.LiveReport());
  Wake(wakeFd_);
  return true;
}

// --- The physical side -------------------------------------------------------------------------

void VirtualUnit::SetLever(double travel) {
  {
    std::lock_guard lock(mutex_);
    model_.SetLever(travel);
  }
  NotifyChange();
}

double VirtualUnit::TravelForSensor(int value) const {
  std::lock_guard lock(mutex_);
  return model_.TravelForSensor(value);
}

void VirtualUnit::SetButton(Button button, bool pressed) {
  {
    std::lock_guard lock(mutex_);
    model_.SetButton(button, pressed);
  }
  NotifyChange();
}

void VirtualUnit::ForceButton(Button button, bool on) {
  {
    std::lock_guard lock(mutex_);
    model_.ForceButton(button, on);
    Log(std::string("button ") + ButtonName(button) + (on ? " forced pressed" : " no longer forced"));
  }
  NotifyChange();
}

void VirtualUnit::SetHandbrakeMode(bool handbrake) {
  {
    std::lock_guard lock(mutex_);
    if (model_.HandbrakeMode() != handbrake) Log(handbrake ? "mode switch: handbrake" : "mode switch: sequential");
    model_.SetHandbrakeMode(handbrake);
  }
  NotifyChange();
}

void VirtualUnit::SetVariant(Variant variant) {
  {
    std::lock_guard lock(mutex_);
    if (model_.GetVariant() != variant) Log(std::string("board variant: ") + VariantName(variant));
    model_.SetVariant(variant);
  }
  NotifyChange();
}

// --- Fault modes -------------------------------------------------------------------------------

void VirtualUnit::SetFault(Fault fault, bool on, int n) {
  {
    std::lock_guard lock(mutex_);
    const bool was = faults_.On(fault);
    faults_.Set(fault, on);
    if (fault == Fault::UnplugAfterWrites && on) {
      faults_.unplugAfterWrites = std::max(n, 1);
      writesSinceFault_ = 0;
    }
    if (was != on || (on && fault == Fault::UnplugAfterWrites))
      Log(std::string("fault ") + FaultName(fault) + (on ? " on" : " off") +
          (on && fault == Fault::UnplugAfterWrites ? " after " + std::to_string(faults_.unplugAfterWrites) + " writes" : ""));
    if (wakeFd_ >= 0) Wake(wakeFd_);  // the server looks at the faults again
  }
  NotifyChange();
}

Faults VirtualUnit::ActiveFaults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// --- Inspection --------------------------------------------------------------------------------

UnitStatus VirtualUnit::Status() const {
  std::lock_guard lock(mutex_);
  UnitStatus s;
  s.plugged = plugged_;
  s.connected = connected_;
  s.calibrationMode = model_.CalibrationMode();
  s.handbrakeMode = model_.HandbrakeMode();
  s.variant = model_.GetVariant();
  s.intensity = model_.IntensityInForce();
  s.gainPercent = model_.GainPercent();
  s.lever = model_.Lever();
  s.sensor = model_.Sensor();
  s.reportedLever = model_.ReportedLever();
  s.buttonBits = model_.ButtonBits();
  for (int i = 0; i < kButtonCount; ++i) {
    s.pressed[static_cast<std::size_t>(i)] = model_.ButtonPressed(static_cast<Button>(i));
    s.forced[static_cast<std::size_t>(i)] = model_.ButtonForced(static_cast<Button>(i));
  }
  s.reportsHandled = handled_;
  s.liveReportsSent = liveSent_;
  s.faults = faults_;
  return s;
}

NonVolatileMemory VirtualUnit::NonVolatile() const {
  std::lock_guard lock(mutex_);
  return model_.NonVolatile();
}

void VirtualUnit::SetNonVolatile(const NonVolatileMemory& nv) {
  {
    std::lock_guard lock(mutex_);
    model_.SetNonVolatile(nv);
  }
  SaveMemoryIfChanged();
  NotifyChange();
}

bool VirtualUnit::LoadPreset(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    const std::optional<NonVolatileMemory> nv = PresetMemory(name, model_.GetVariant());
    if (!nv) return false;
    model_.SetNonVolatile(*nv);
    Log("memory preset loaded: " + std::string(name));
  }
  SaveMemoryIfChanged();
  NotifyChange();
  return true;
}

bool VirtualUnit::Poke(const MemoryPoke& poke) {
  if (!PokeFits(poke)) return false;
  {
    std::lock_guard lock(mutex_);
    NonVolatileMemory nv = model_.NonVolatile();
    ApplyPoke(poke, nv);
    model_.SetNonVolatile(nv);
    char head[16];
    std::snprintf(head, sizeof head, "poke 0x%04X: ", static_cast<unsigned>(poke.address));
    Log(head + HexBytes(poke.bytes));
  }
  SaveMemoryIfChanged();
  NotifyChange();
  return true;
}

void VirtualUnit::SaveMemoryIfChanged() {
  if (options_.memoryFile.empty()) return;
  std::lock_guard saveLock(saveMutex_);
  NonVolatileMemory nv;
  {
    std::lock_guard lock(mutex_);
    nv = model_.NonVolatile();
    if (nv == lastSaved_) return;
  }
  const std::string error = SaveMemoryFile(options_.memoryFile, nv);
  std::lock_guard lock(mutex_);
  if (error.empty()) lastSaved_ = nv;
  else Log("memory file not saved: " + error);
}

std::vector<std::string> VirtualUnit::RecentLog() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

std::uint64_t VirtualUnit::LogCount() const {
  std::lock_guard lock(mutex_);
  return logCount_;
}

std::vector<std::string> VirtualUnit::LogSince(std::uint64_t since, std::uint64_t* next) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t first = logCount_ - log_.size();  // number of the oldest line kept
  const std::uint64_t from = std::max(since, first);
  if (next != nullptr) *next = logCount_;
  if (from >= logCount_) return {};
  return {log_.begin() + static_cast<std::ptrdiff_t>(from - first), log_.end()};
}

void VirtualUnit::Log(std::string line) {
  log_.push_back(TimeStamp() + line);
  if (log_.size() > kLogLines) log_.pop_front();
  ++logCount_;
}

void VirtualUnit::SetOnChange(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onChange_ = std::move(callback);
}

void VirtualUnit::NotifyChange() {
  std::lock_guard lock(callbackMutex_);
  if (onChange_) onChange_();
}

}  // namespace vunit
