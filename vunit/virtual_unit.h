#pragma once
// A simulated accessory on a Unix domain socket, for tests, the demo and operator training.
//
// While plugged, the unit listens on VVVV-PPPP-LABEL.sock in the units directory and serves one
// connection at a time: it sends its report descriptor, then live reports at the configured rate
// and a memory reply for every ReadMemory; every message from the tool is one output report. See
// README.md for the protocol and the firmware model.
//
// Every public member may be called from any thread. Nothing blocks for long except Unplug() and
// the destructor (which join the server thread) and the Wait... calls.
#include <poll.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vunit/change_notifier.h"
#include "vunit/fault_modes.h"
#include "vunit/firmware_model.h"
#include "vunit/memory_presets.h"
#include "vunit/unit_log.h"

namespace vunit {

// The vendor id the build was configured with (HBCAL_VENDOR_ID).
std::uint16_t DefaultVendorId();
inline constexpr std::uint16_t kUnitProductId = 0xB695;

struct UnitOptions {
  std::string dir;              // units directory; empty: platform::DefaultUnitsDir()
  std::string label = "unit1";  // 1 to 32 of A-Za-z0-9_-
  std::uint16_t vendorId = DefaultVendorId();
  std::uint16_t productId = kUnitProductId;
  Variant variant = Variant::Standard;
  int reportsPerSecond = 250;  // live reports; 0 = only through EmitLiveReport()
  int inputDataBytes = kMinDataBytes;
  int outputDataBytes = kMinDataBytes;
  std::string memoryFile;  // keeps the non-volatile window; empty = none
  // Put into the window at start, after the memory file is read (and saved to it): the preset
  // first, then the pokes in order.
  std::string preset;  // empty = none
  std::vector<MemoryPoke> pokes;
  Faults faults;  // the fault modes on from the start (fault_modes.h); none by default
};

// Empty when the options can be used, else what is wrong with them.
std::string CheckOptions(const UnitOptions& options);

struct UnitStatus {
  bool plugged = false;
  bool connected = false;
  bool calibrationMode = false;
  bool handbrakeMode = false;
  Variant variant = Variant::Standard;
  std::uint8_t intensity = 0;  // in force: table code (standard) or raw (0xB699)
  double gainPercent = 0.0;
  double lever = 0.0;              // travel 0..1
  std::uint8_t sensor = 0;         // raw sensor value at the lever
  std::uint8_t reportedLever = 0;  // the lever byte the unit reports (the handbrake axis when calibrated)
  std::uint8_t buttonBits = 0;     // as the next live report carries them
  std::array<bool, kButtonCount> pressed{};
  std::array<bool, kButtonCount> forced{};
  std::uint64_t reportsHandled = 0;
  std::uint64_t liveReportsSent = 0;
  Faults faults;  // the fault modes on
};

// Reports moved over one connection, the descriptor not counted.
struct ConnectionCounts {
  std::uint64_t received = 0;  // output reports handled (any reply already sent)
  std::uint64_t sent = 0;      // input reports sent: live reports and memory replies
};

class VirtualUnit {
 public:
  // Loads options.memoryFile (creating it erased when missing); a failure shows in LastError()
  // and makes Plug() fail.
  explicit VirtualUnit(UnitOptions options);
  ~VirtualUnit();  // unplugs
  VirtualUnit(const VirtualUnit&) = delete;
  VirtualUnit& operator=(const VirtualUnit&) = delete;

  // --- Plugging ---------------------------------------------------------------------------------
  // Prepares the units directory, creates the socket and starts serving. A socket file left by a
  // unit that died is replaced; one that a live unit serves makes Plug fail. True when plugged
  // (also when it already was); false with LastError() otherwise.
  bool Plug();
  // Drops the connection, closes and removes the socket, joins the server thread.
  void Unplug();
  bool Plugged() const;
  std::string SocketPath() const;
  std::string LastError() const;
  // Report lengths (data bytes after the report id) for the next Plug(); false while plugged or
  // when out of range.
  bool SetReportLengths(int inputDataBytes, int outputDataBytes);
  const UnitOptions& Options() const { return options_; }  // as constructed

  // --- The connection ---------------------------------------------------------------------------
  bool Connected() const;
  bool WaitForConnected(bool connected, std::chrono::milliseconds timeout) const;
  // Every output report received since the last ClearReceivedReports(), in order, byte for byte.
  std::vector<Report> ReceivedReports() const;
  void ClearReceivedReports();
  // Output reports processed so far (never reset); a reply is sent before its report counts.
  std::uint64_t ReportsHandled() const;
  bool WaitForReports(std::uint64_t n, std::chrono::milliseconds timeout) const;
  // Sends one live report now (in addition to the rate). False when no tool is connected.
  bool EmitLiveReport();
  // The counts of the connection being served, or of the last one while none is.
  ConnectionCounts CurrentConnection() const;

  // --- The physical side ------------------------------------------------------------------------
  void SetLever(double travel);  // 0.0 top .. 1.0 bottom, see FirmwareModel
  double TravelForSensor(int value) const;
  void SetButton(Button button, bool pressed);
  void ForceButton(Button button, bool on);
  void SetHandbrakeMode(bool handbrake);
  // Another board behind the same USB ids; the tool notices at its next connection.
  void SetVariant(Variant variant);

  // --- Fault modes (fault_modes.h) -------------------------------------------------------------
  // Switches one on or off; they act at once, LyingDescriptor from the next connection. For
  // UnplugAfterWrites, n is the WriteMemory after which the unit pulls itself out, counted from
  // now; the mode goes off when it has done so.
  void SetFault(Fault fault, bool on, int n = 1);
  Faults ActiveFaults() const;

  // --- Inspection -------------------------------------------------------------------------------
  UnitStatus Status() const;
  NonVolatileMemory NonVolatile() const;
  // Replaces the non-volatile window (and the memory file, when there is one).
  void SetNonVolatile(const NonVolatileMemory& nv);
  // Loads a stored state (MemoryPresets()) for the board in use; false for an unknown name.
  bool LoadPreset(std::string_view name);
  // Writes bytes into the window as a programmer would; false when they do not fit in it.
  bool Poke(const MemoryPoke& poke);
  // The last lines of the unit's log: commands decoded ("ReadMemory 0x8100"), connections and
  // plugging, each prefixed with the local time. LogCount() counts every line ever logged.
  std::vector<std::string> RecentLog() const;
  std::uint64_t LogCount() const;
  // The lines logged since line number `since` (0 = the first ever) that are still kept, and in
  // *next the number to ask from next time.
  std::vector<std::string> LogSince(std::uint64_t since, std::uint64_t* next) const;
  // Called after anything changed that a display shows (connection, a command, plugging), with
  // no lock of the unit held, one call at a time and once for every change: a change made while
  // a call runs (from inside it or from another thread) is called for by the thread running it,
  // once it returns. The callback may change the unit (SetLever, Poke, SetFault, ...) but must not
  // call SetOnChange, Plug or Unplug (these wait for the server thread, which may be the caller).
  // Once SetOnChange returns, the previous callback is no longer running and is never called again.
  void SetOnChange(std::function<void()> callback);

 private:
  // The server thread (unit_server.cpp): one connection at a time. What waits to go to the tool:
  enum class PendingKind {
    Descriptor,  // the first message
    Live,        // a live report asked for with EmitLiveReport
    Reply,       // the memory reply to an output report: that report counts once it is sent
    Handled,     // an output report without a reply: counts when its turn comes
    Extra,       // what a fault mode adds: a stray reply, a report of an unknown id
  };
  struct Connection;
  enum class Received { Continue, Closed, PullOut };
  void Serve(int listenFd, int wakeFd);
  void EndConnection(bool pullOut);
  // True when the unit is to pull itself out (UnplugAfterWrites).
  bool ServeConnection(int conn, int listenFd, int wakeFd);
  Connection OpenConnection(int conn);
  bool WaitForEvents(Connection& c, pollfd (&fds)[3]);
  void LookAtFaultsAfterWait(Connection& c);  // mutex_ held
  void RefuseSecondConnection(int listenFd);
  Received ReceiveOne(Connection& c, short events);
  void Enqueue(Connection& c, PendingKind kind, Report bytes);
  void EnqueueExtras(Connection& c, bool afterLive);
  bool Flush(Connection& c);
  bool SendLiveReportsDue(Connection& c);
  bool CountSent(PendingKind kind);

  int Listen(std::string& why);  // plugMutex_ held
  void JoinServer();             // plugMutex_ held
  bool StopRequested() const;
  void Log(std::string line);  // mutex_ held
  void NotifyChange();
  void SaveMemoryIfChanged();

  const UnitOptions options_;
  std::string socketPath_;
  std::string optionsError_;  // bad options or an unreadable memory file: Plug() fails

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  FirmwareModel model_;
  int inputDataBytes_;
  int outputDataBytes_;
  std::string lastError_;
  bool plugged_ = false;
  bool connected_ = false;
  bool stop_ = false;
  int wakeFd_ = -1;  // eventfd: stop_ or the outgoing queue changed
  std::deque<Report> outgoing_;
  std::vector<Report> received_;
  std::uint64_t handled_ = 0;
  std::uint64_t liveSent_ = 0;
  ConnectionCounts connection_;
  Faults faults_;
  int writesSinceFault_ = 0;                           // WriteMemory reports since UnplugAfterWrites went on
  NonVolatileMemory lastSaved_ = ErasedNonVolatile();  // what the memory file holds
  static constexpr std::size_t kLogLines = 200;
  UnitLog log_{kLogLines};
  std::thread server_;

  ChangeNotifier onChange_;  // has a lock of its own, never held while the callback runs

  std::mutex plugMutex_;  // serialises Plug, Unplug and SetReportLengths
  std::mutex saveMutex_;  // one writer of the memory file at a time; taken before mutex_
};

}  // namespace vunit
