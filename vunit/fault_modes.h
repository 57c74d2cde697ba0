#pragma once
// Misbehaving units for the training bench: fault modes that the socket server applies to what it
// sends and takes. Every mode is off by default; with all off the unit behaves as a sound one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vunit/firmware_model.h"

namespace vunit {

enum class Fault {
  NoSerialReply,      // reads of the serial number block (0x8003) go unanswered
  Flood,              // live reports at kFloodRate, whatever the configured rate
  StrayReplies,       // now and then a memory reply that nobody asked for
  UnknownIds,         // input reports with ids other than 1 and 2 in between
  ShortReports,       // input reports shorter than the descriptor says
  LongReports,        // ... and longer
  LyingDescriptor,    // the descriptor announces other input lengths than are sent
  StopReading,        // output reports are left in the socket
  StopSending,        // nothing goes out, not even replies
  UnplugAfterWrites,  // the unit pulls itself out after the Nth WriteMemory
};
inline constexpr int kFaultCount = 10;
inline constexpr int kFloodRate = 10000;  // live reports per second
inline constexpr int kFloodBurst = 64;    // live reports a late wake-up may send at once while flooding

const char* FaultName(Fault fault);  // "no-serial-reply", ...
const char* FaultDescription(Fault fault);
std::optional<Fault> FaultByName(std::string_view name);

// The fault modes switched on.
struct Faults {
  std::uint32_t bits = 0;
  int unplugAfterWrites = 1;  // N, while UnplugAfterWrites is on

  bool On(Fault f) const { return (bits >> static_cast<int>(f)) & 1U; }
  void Set(Fault f, bool on);
  bool Any() const { return bits != 0; }
  // "none", or the names of those on joined by commas: "flood,unplug-after-writes=3".
  std::string Names() const;
  bool operator==(const Faults&) const = default;
};

// The --fault form, "flood" or "unplug-after-writes=N" (N from 1): switches that fault on in
// *faults. Empty on success, else why not.
std::string ParseFaultOption(std::string_view text, Faults& faults);

// The input data bytes a lying descriptor announces for a unit that sends `dataBytes`.
int LyingInputDataBytes(int dataBytes);

// True for a ReadMemory of the serial number block, which NoSerialReply leaves unanswered.
bool ReadsSerialBlock(std::span<const std::uint8_t> outputReport);
// True for a WriteMemory, which UnplugAfterWrites counts.
bool IsWriteMemory(std::span<const std::uint8_t> outputReport);

// The live report rate in force: kFloodRate while flooding, else the configured one.
int LiveReportRate(const Faults& faults, int configuredRate);
// The input data bytes the descriptor of a new connection announces for a unit that sends
// `dataBytes`.
int AnnouncedInputDataBytes(const Faults& faults, int dataBytes);
// Live reports that may go out at one wake-up when it came late: a flood sends what fell due
// meanwhile, up to this many; a sound unit sends one and lets the rest go.
int LiveReportBurst(const Faults& faults);

// What the fault modes make of one output report the unit has taken.
struct OutputVerdict {
  bool answer = true;    // its reply (if the firmware has one) goes out
  bool pullOut = false;  // the unit pulls itself out once this report is handled
  std::string note;      // for the log line of the report, "" when no fault acted
};
// NoSerialReply leaves reads of the serial block unanswered; UnplugAfterWrites counts WriteMemory
// reports in *writesSinceOn and, at the Nth, switches itself off in *faults and pulls out.
OutputVerdict JudgeOutputReport(std::span<const std::uint8_t> outputReport, bool hasReply, Faults& faults,
                                int& writesSinceOn);

// The misbehaving side of one connection: what goes out besides the sound reports and how they are
// bent. Pseudo-random from a fixed seed, so that every connection misbehaves the same way.
class Misbehaviour {
 public:
  explicit Misbehaviour(int inputDataBytes) : inputLength_(inputDataBytes + 1) {}

  // After a live report went out: a stray memory reply every kStrayEvery live reports, the first
  // with the first one.
  std::optional<Report> StrayAfterLiveReport();
  // A report with an id other than 1 and 2, as long as the sound ones.
  Report UnknownIdReport();
  // A sound input report as the short / long report faults send it (cut to 1 byte or more short
  // of its length; or 1 byte or more past it).
  Report Reshape(Report report, const Faults& faults);
  // What the faults send after a sound report went out (a live report when `afterLive`, else a
  // memory reply), in order: a stray reply, reshaped as the sound ones are; a report of an
  // unknown id.
  std::vector<Report> ExtrasAfter(bool afterLive, const Faults& faults);

  static constexpr int kStrayEvery = 8;

 private:
  std::uint8_t NextByte();
  std::uint16_t StrayTag();

  int inputLength_;
  std::uint32_t state_ = 0x2545F491;
  unsigned liveSeen_ = 0;
  unsigned unknownSent_ = 0;
  unsigned reshaped_ = 0;
};

}  // namespace vunit
