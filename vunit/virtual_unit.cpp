/*
 * Runs the unit's public side: it plugs the unit in by opening a socket and starting the server
 * thread, and lets other threads move its controls, switch faults and look at its state. mutex_
 * guards what callers and the server thread share; plugMutex_ keeps plugging, unplugging and
 * length changes apart, and saveMutex_ the file writes. Where two are needed, mutex_ is taken
 * last. A change is made under mutex_, then watchers are told with it released. Memory changes
 * also go to the memory file, if there is one.
 */
#include "vunit/virtual_unit.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/hid/unix_address.h"
#include "platform/hid/units_dir.h"
#include "vunit/memory_file.h"

#ifndef HBCAL_VENDOR_ID
#error "HBCAL_VENDOR_ID must be defined by the build"
#endif

namespace vunit {

namespace {

constexpr int kMaxReportsPerSecond = 1000;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Wake-ups add up in the eventfd counter, so several before the server reads it are taken as one.
void Wake(int fd) {
  const std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only means it is already readable.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// True when a unit is listening on path: a socket file whose listener is gone refuses the
// connection, so it is a leftover and may be replaced.
bool SomeoneListens(const sockaddr_un& sa) {
  // Non-blocking, so that a listener with a full backlog answers EAGAIN instead of holding up the
  // caller; that counts as listening below.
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
  // Milliseconds within the second: 1700000000042 % 1000 = 42, printed as .042.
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

// Reports the first option that fails, or an empty string when all pass. The constructor keeps the
// answer, and Plug refuses to run while it is not empty.
std::string CheckOptions(const UnitOptions& options) {
  // The label is judged by a round trip: the socket name made from it has to parse again.
  if (!platform::ParseUnitSocketName(
          platform::UnitSocketFileName({options.vendorId, options.productId, options.label})))
    return "label \"" + options.label + "\": use 1 to 32 of A-Z a-z 0-9 _ -";
  if (options.reportsPerSecond < 0 || options.reportsPerSecond > kMaxReportsPerSecond)
    return "report rate " + std::to_string(options.reportsPerSecond) + ": use 0 to " +
           std::to_string(kMaxReportsPerSecond);
  if (!DataBytesInRange(options.inputDataBytes) || !DataBytesInRange(options.outputDataBytes))
    return "report data bytes: use " + std::to_string(kMinDataBytes) + " to " + std::to_string(kMaxDataBytes);
  // The image is built only to learn whether the name is known, then thrown away.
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
  // The memory file comes first, the preset replaces it and the pokes go on top, so the later
  // source wins. A file that cannot be loaded also stops the preset and the pokes.
  if (optionsError_.empty() && !options_.memoryFile.empty()) {
    NonVolatileMemory nv = ErasedNonVolatile();
    optionsError_ = LoadMemoryFile(options_.memoryFile, nv);
    model_.SetNonVolatile(nv);
    // Mirrors what the file holds, so that SaveMemoryIfChanged writes only when the model's memory
    // differs from it.
    lastSaved_ = nv;
  }
  if (optionsError_.empty()) {
    // LoadPreset and Poke save as they go, so the memory file already holds the result when the
    // constructor returns.
    if (!options_.preset.empty()) LoadPreset(options_.preset);
    for (const MemoryPoke& poke : options_.pokes) Poke(poke);
  }
  lastError_ = optionsError_;
}

// Joins the server thread, which works on this object's members; destroying a std::thread that is
// still joinable would end the program.
VirtualUnit::~VirtualUnit() { Unplug(); }

// --- Plugging ----------------------------------------------------------------------------------

bool VirtualUnit::Plug() {
  // Held through the whole start, so that no other Plug, Unplug or SetReportLengths runs in
  // between. mutex_ is taken only for short stretches, because JoinServer may be waiting for a
  // server that needs it.
  std::unique_lock plugLock(plugMutex_);
  // Takes mutex_ itself, so it must be called without it.
  auto fail = [this](std::string why) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(why);
    Log("plug failed: " + lastError_);
    return false;
  };
  {
    std::lock_guard lock(mutex_);
    // Plugging a unit that is plugged already counts as success.
    if (plugged_) return true;
  }
  JoinServer();  // one that ended when the unit pulled itself out
  if (!optionsError_.empty()) return fail(optionsError_);
  std::string why;
  const int listenFd = Listen(why);
  if (listenFd < 0) return fail(why);
  // Non-blocking, so that reading an empty counter cannot hang the server.
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // Taken before close and unlink, which may change errno.
    why = Errno("eventfd");
    ::close(listenFd);
    ::unlink(socketPath_.c_str());
    return fail(why);
  }
  {
    // Set before the thread starts: stop_ is still true after an earlier Unplug, and the new
    // server would end at once.
    std::lock_guard lock(mutex_);
    plugged_ = true;
    stop_ = false;
    wakeFd_ = wakeFd;
    lastError_.clear();
    outgoing_.clear();
    Log("plugged in: " + socketPath_);
  }
  // The server closes listenFd when it ends; wakeFd stays open until JoinServer closes it, so
  // callers can still write to it meanwhile.
  server_ = std::thread(&VirtualUnit::Serve, this, listenFd, wakeFd);
  plugLock.unlock();  // the callback may look at the unit
  changed_.notify_all();
  NotifyChange();
  return true;
}

// Prepares the units directory and listens on the unit's socket, replacing one left by a unit that
// died. The listening socket, or -1 with *why.
int VirtualUnit::Listen(std::string& why) {
  auto fail = [&why](std::string text) {
    why = std::move(text);
    return -1;
  };
  const std::string dir = socketPath_.substr(0, socketPath_.rfind('/'));
  if (std::string bad = platform::PrepareUnitsDir(dir); !bad.empty()) return fail(bad);
  const std::optional<sockaddr_un> sa = platform::UnixSocketAddress(socketPath_);
  if (!sa) return fail(socketPath_ + ": path too long for a socket");
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is refused as well. A leftover
  // socket has to be removed, since bind fails on a name that exists.
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socketPath_ + ": exists and is not a socket");
    if (SomeoneListens(*sa)) return fail(socketPath_ + ": another unit with this label is plugged");
    ::unlink(socketPath_.c_str());
  }
  // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one report. Non-blocking, so
  // that accept cannot hang when the client has gone again.
  const int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return fail(Errno("socket"));
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 || ::listen(listenFd, 4) != 0) {
    // The path stands in for the name of the call, giving "path: reason".
    why = Errno(socketPath_.c_str());
    ::close(listenFd);
    return -1;
  }
  return listenFd;
}

void VirtualUnit::Unplug() {
  std::unique_lock plugLock(plugMutex_);
  bool wasPlugged = false;
  {
    std::lock_guard lock(mutex_);
    // False also when the unit pulled itself out; the ended thread is then still joined below, but
    // nothing is logged or announced again.
    wasPlugged = plugged_;
    if (wasPlugged) {
      // Set before the wake-up, since the server looks at stop_ once it wakes.
      stop_ = true;
      Wake(wakeFd_);
    }
  }
  // Remove the name first so that nothing new connects while the server winds down.
  if (wasPlugged) ::unlink(socketPath_.c_str());
  // Called without mutex_, which the server needs in order to finish.
  JoinServer();
  if (!wasPlugged) return;
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    connected_ = false;
    outgoing_.clear();
    Log("unplugged");
  }
  plugLock.unlock();  // the callback may look at the unit
  changed_.notify_all();
  NotifyChange();
}

// The caller holds plugMutex_, so only one thread at a time joins or replaces server_.
void VirtualUnit::JoinServer() {
  if (!server_.joinable()) return;
  server_.join();
  // Closing under mutex_ keeps SetFault and EmitLiveReport from writing to a descriptor that is
  // closed or already reused.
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
  // Out-of-range lengths are refused with nothing changed, unlike in BuildReportDescriptor, which
  // clamps them.
  if (!DataBytesInRange(inputDataBytes) || !DataBytesInRange(outputDataBytes)) return false;
  // Waits out a Plug that is under way but has not set plugged_ yet; mutex_ alone would let the
  // lengths change in the middle of it.
  std::lock_guard plugLock(plugMutex_);
  std::lock_guard lock(mutex_);
  // The descriptor is sent once, at the start of a connection, so the lengths stay fixed while
  // plugged.
  if (plugged_) return false;
  inputDataBytes_ = inputDataBytes;
  outputDataBytes_ = outputDataBytes;
  model_.SetInputDataBytes(inputDataBytes);
  return true;
}

// --- The connection ----------------------------------------------------------------------------

ConnectionCounts VirtualUnit::CurrentConnection() const {
  std::lock_guard lock(mutex_);
  // Still holds the last connection's counts after the tool has gone; the next connection starts
  // them from zero.
  return connection_;
}

bool VirtualUnit::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool VirtualUnit::WaitForConnected(bool connected, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once if the state is already as asked, and false if the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return connected_ == connected; });
}

std::vector<Report> VirtualUnit::ReceivedReports() const {
  std::lock_guard lock(mutex_);
  // A copy of what has come in since the last clear, across connections.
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
  // n counts from the unit's creation, not from this call: with ReportsHandled() at 7 and two more
  // reports on their way, wait for 9. A report counts once its reply has gone out.
  return changed_.wait_for(lock, timeout, [&] { return handled_ >= n; });
}

bool VirtualUnit::EmitLiveReport() {
  std::lock_guard lock(mutex_);
  if (!connected_) return false;
  // The sample is taken now, but the server thread sends it; the wake-up is needed because that
  // thread may be waiting without a timeout.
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
  // The server needs no wake-up: a live report reads the model when it falls due.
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
    // Compared before the model is changed, so that setting the same mode again logs nothing.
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
      // A count below 1 is taken as 1. Switching this fault on again restarts the count, which is
      // why it is logged even when it was on already; the other faults ignore n.
      faults_.unplugAfterWrites = std::max(n, 1);
      writesSinceFault_ = 0;
    }
    if (was != on || (on && fault == Fault::UnplugAfterWrites))
      Log(std::string("fault ") + FaultName(fault) + (on ? " on" : " off") +
          (on && fault == Fault::UnplugAfterWrites ? " after " + std::to_string(faults_.unplugAfterWrites) + " writes"
                                                   : ""));
    // Without a server there is nobody to wake; the next connection picks the faults up when it
    // opens.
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
  // One lock for the whole copy, so that all the fields belong to the same moment.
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
  // Called after the lock above is released, since saving takes mutex_ itself.
  SaveMemoryIfChanged();
  NotifyChange();
}

bool VirtualUnit::LoadPreset(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    const std::optional<NonVolatileMemory> nv = PresetMemory(name, model_.GetVariant());
    // An unknown name leaves the memory as it was and tells nobody.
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
    // Read, changed and written back under one lock, so that a write by the tool in between cannot
    // be lost.
    NonVolatileMemory nv = model_.NonVolatile();
    ApplyPoke(poke, nv);
    model_.SetNonVolatile(nv);
    char head[16];
    // "poke 0x8007: " is 13 characters and a terminator, which fits the 16.
    std::snprintf(head, sizeof head, "poke 0x%04X: ", static_cast<unsigned>(poke.address));
    Log(head + HexBytes(poke.bytes));
  }
  SaveMemoryIfChanged();
  NotifyChange();
  return true;
}

void VirtualUnit::SaveMemoryIfChanged() {
  if (options_.memoryFile.empty()) return;
  // Held across the file write: the server and a caller may both save, and they would share one
  // temporary file or let an older image replace a newer one.
  std::lock_guard saveLock(saveMutex_);
  NonVolatileMemory nv;
  {
    std::lock_guard lock(mutex_);
    // Copied so that mutex_ is free during the write and a slow disk does not hold up the server.
    nv = model_.NonVolatile();
    if (nv == lastSaved_) return;
  }
  const std::string error = SaveMemoryFile(options_.memoryFile, nv);
  std::lock_guard lock(mutex_);
  // Records the copy that was written, as the model may have moved on since. After a failure it
  // stays as it was, so the next call tries again.
  if (error.empty()) lastSaved_ = nv;
  else Log("memory file not saved: " + error);
}

std::vector<std::string> VirtualUnit::RecentLog() const {
  std::lock_guard lock(mutex_);
  return log_.Recent();
}

std::uint64_t VirtualUnit::LogCount() const {
  std::lock_guard lock(mutex_);
  return log_.Count();
}

std::vector<std::string> VirtualUnit::LogSince(std::uint64_t since, std::uint64_t* next) const {
  std::lock_guard lock(mutex_);
  return log_.Since(since, next);
}

// The caller holds mutex_, because the log has no lock of its own.
void VirtualUnit::Log(std::string line) { log_.Add(TimeStamp() + line); }

void VirtualUnit::SetOnChange(std::function<void()> callback) { onChange_.Set(std::move(callback)); }

// Reached from callers' threads and from the server thread, with mutex_ released each time so that
// the callback can query the unit.
void VirtualUnit::NotifyChange() { onChange_.Notify(); }

}  // namespace vunit
