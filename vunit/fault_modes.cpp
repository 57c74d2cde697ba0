/*
 * Decides how a misbehaving unit departs from a sound one, without sending or receiving anything
 * itself. A Faults value holds the switches, one bit for each fault, and free functions turn it
 * into a report rate, a descriptor length or a verdict on an output report. Misbehaviour keeps the
 * counters and the pseudo-random state of one connection: Reshape bends a sound report, and
 * ExtrasAfter yields what follows it. Both move that state on, so an additional call changes what
 * later calls return. StopReading and StopSending are only named here; acting on them is left to
 * the user of Faults.
 */
#include "vunit/fault_modes.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace vunit {

namespace {

struct FaultInfo {
  Fault fault;
  const char* name;
  const char* description;
};

// The rows must stand in the order of the Fault enum, because Info() uses the enum value as the
// index.
constexpr FaultInfo kFaults[kFaultCount] = {
    {Fault::NoSerialReply, "no-serial-reply", "reads of the serial number (0x8003) get no reply"},
    {Fault::Flood, "flood", "10,000 live reports per second, whatever the rate"},
    {Fault::StrayReplies, "stray-replies", "memory replies nobody asked for, among the live reports"},
    {Fault::UnknownIds, "unknown-ids", "input reports with ids other than 1 and 2 in between"},
    {Fault::ShortReports, "short-reports", "input reports shorter than the descriptor says"},
    {Fault::LongReports, "long-reports", "input reports longer than the descriptor says"},
    {Fault::LyingDescriptor, "lying-descriptor", "the descriptor announces longer input reports (next connection)"},
    {Fault::StopReading, "stop-reading", "output reports are left unread in the socket"},
    {Fault::StopSending, "stop-sending", "nothing is sent, not even replies"},
    {Fault::UnplugAfterWrites, "unplug-after-writes", "the unit pulls itself out after the Nth WriteMemory"},
};

const FaultInfo& Info(Fault f) { return kFaults[static_cast<int>(f)]; }

// The lengths the short and long faults use in turn, the sound length being L.
int ShortLength(unsigned i, int length) {
  // For a sound length of 12 (the id and 11 data bytes) these are 1, 3, 6 and 11.
  const int lengths[] = {1, 3, length / 2, length - 1};
  return lengths[i % std::size(lengths)];
}
int LongLength(unsigned i, int length) {
  // For a sound length of 12 these are 13, 20 and 24.
  const int lengths[] = {length + 1, length + 8, 2 * length};
  return lengths[i % std::size(lengths)];
}

// Ids that are neither the live report (1) nor the memory reply (2).
constexpr std::uint8_t kUnknownIds[] = {0x00, 0x03, 0x04, 0x7F, 0x80, 0xFF};

// Tags the tool asks for: any read in the window (tags 0x0008-0x0107), the firmware version and
// the boot product id. A stray reply never carries one of them.
bool ToolAsksFor(std::uint16_t tag) { return tag < 0x0200 || tag == 0x101A || tag == 0x8108; }

}  // namespace

const char* FaultName(Fault fault) { return Info(fault).name; }
const char* FaultDescription(Fault fault) { return Info(fault).description; }

std::optional<Fault> FaultByName(std::string_view name) {
  for (const FaultInfo& f : kFaults)
    if (name == f.name) return f.fault;
  return std::nullopt;
}

// Flood has the enum value 1, so it is bit 0x2. N is left alone: whoever switches
// UnplugAfterWrites on must set unplugAfterWrites too.
void Faults::Set(Fault f, bool on) {
  const std::uint32_t bit = 1U << static_cast<int>(f);
  bits = on ? bits | bit : bits & ~bit;
}

std::string Faults::Names() const {
  std::string names;
  // The names come in table order, not in the order in which the faults were switched on.
  for (const FaultInfo& f : kFaults) {
    if (!On(f.fault)) continue;
    if (!names.empty()) names += ',';
    names += f.name;
    if (f.fault == Fault::UnplugAfterWrites) names += "=" + std::to_string(unplugAfterWrites);
  }
  return names.empty() ? "none" : names;
}

std::string ParseFaultOption(std::string_view text, Faults& faults) {
  const std::size_t eq = text.find('=');
  // Without a '=' eq is npos, and substr then gives the whole text.
  const std::string_view name = text.substr(0, eq);
  const std::optional<Fault> fault = FaultByName(name);
  if (!fault) return "unknown fault \"" + std::string(name) + "\"";
  // A plain "unplug-after-writes" means N = 1, the first write. The faults are changed only after
  // the checks below, so a refused text leaves them as they were.
  int n = 1;
  if (eq != std::string_view::npos) {
    const std::string_view value = text.substr(eq + 1);
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (*fault != Fault::UnplugAfterWrites) return std::string(name) + " takes no value";
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || n < 1)
      return "unplug-after-writes=N: N from 1";
  }
  faults.Set(*fault, true);
  if (*fault == Fault::UnplugAfterWrites) faults.unplugAfterWrites = n;
  return {};
}

// 11 data bytes are announced as 32, unless kMaxDataBytes caps it lower.
int LyingInputDataBytes(int dataBytes) { return std::min(dataBytes + 21, kMaxDataBytes); }

int LiveReportRate(const Faults& faults, int configuredRate) {
  // Flooding wins even over a configured rate of 0.
  return faults.On(Fault::Flood) ? kFloodRate : configuredRate;
}

int AnnouncedInputDataBytes(const Faults& faults, int dataBytes) {
  return faults.On(Fault::LyingDescriptor) ? LyingInputDataBytes(dataBytes) : dataBytes;
}

int LiveReportBurst(const Faults& faults) { return faults.On(Fault::Flood) ? kFloodBurst : 1; }

OutputVerdict JudgeOutputReport(std::span<const std::uint8_t> report, bool hasReply, Faults& faults,
                                int& writesSinceOn) {
  OutputVerdict verdict;
  // hasReply keeps the note off reports that would have had no answer anyway.
  if (hasReply && faults.On(Fault::NoSerialReply) && ReadsSerialBlock(report)) {
    verdict.answer = false;
    verdict.note += " (not answered: fault no-serial-reply)";
  }
  // The increment stands last in the chain, so only WriteMemory reports taken while the fault is
  // on are counted. With N = 3 two writes pass and the third pulls the unit out. The count is not
  // reset here; that is up to the caller.
  if (faults.On(Fault::UnplugAfterWrites) && IsWriteMemory(report) && ++writesSinceOn >= faults.unplugAfterWrites) {
    // Switched off at once, so that the unit does not pull itself out again at the first write
    // after it is plugged back in.
    faults.Set(Fault::UnplugAfterWrites, false);
    verdict.pullOut = true;
    verdict.note += " (write " + std::to_string(writesSinceOn) + ": fault unplug-after-writes)";
  }
  return verdict;
}

bool ReadsSerialBlock(std::span<const std::uint8_t> r) {
  // The address is sent low byte first, so 0x03, 0x80 is 0x8003. The size is tested first, so a
  // shorter report is never read past its end.
  return r.size() >= 4 && r[0] == kCommandReportId && r[1] == cmd::kReadMemory && r[2] == 0x03 && r[3] == 0x80;
}

bool IsWriteMemory(std::span<const std::uint8_t> r) {
  return r.size() >= 2 && r[0] == kCommandReportId && r[1] == cmd::kWriteMemory;
}

// A state of 0 would stay 0 for good, so the seed must not be 0.
std::uint8_t Misbehaviour::NextByte() {
  // xorshift32: cheap, and the same sequence on every connection.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return static_cast<std::uint8_t>(state_ >> 24);
}

std::uint16_t Misbehaviour::StrayTag() {
  // Draws until the tag is one the tool does not ask for. ToolAsksFor refuses 514 of the 65536
  // tags, so a second draw is rare.
  for (;;) {
    const auto tag = static_cast<std::uint16_t>(NextByte() | NextByte() << 8);
    if (!ToolAsksFor(tag)) return tag;
  }
}

std::optional<Report> Misbehaviour::StrayAfterLiveReport() {
  // True for calls 2 to 8, 10 to 16 and so on: strays come with the 1st, 9th and 17th call.
  if (liveSeen_++ % kStrayEvery != 0) return std::nullopt;
  // The fixed layout below fills bytes 0 to 11, so inputLength_ must be at least 12, that is 11
  // data bytes.
  Report r(static_cast<std::size_t>(inputLength_), 0x00);
  r[0] = kMemoryReplyId;
  r[1] = 0x08;
  const std::uint16_t tag = StrayTag();
  r[2] = static_cast<std::uint8_t>(tag & 0xFF);
  r[3] = static_cast<std::uint8_t>(tag >> 8);
  for (std::size_t i = 4; i < 12; ++i) r[i] = NextByte();
  return r;
}

Report Misbehaviour::UnknownIdReport() {
  Report r(static_cast<std::size_t>(inputLength_));
  for (std::uint8_t& b : r) b = NextByte();
  // Set after the random fill, which could have put a 1 or a 2 here.
  r[0] = kUnknownIds[unknownSent_++ % std::size(kUnknownIds)];
  return r;
}

std::vector<Report> Misbehaviour::ExtrasAfter(bool afterLive, const Faults& faults) {
  std::vector<Report> extras;
  if (afterLive && faults.On(Fault::StrayReplies))
    if (std::optional<Report> stray = StrayAfterLiveReport()) extras.push_back(Reshape(std::move(*stray), faults));
  // Not passed through Reshape, so it keeps the sound length even while the short or long fault is
  // on.
  if (faults.On(Fault::UnknownIds)) extras.push_back(UnknownIdReport());
  return extras;
}

Report Misbehaviour::Reshape(Report report, const Faults& faults) {
  const bool shorter = faults.On(Fault::ShortReports), longer = faults.On(Fault::LongReports);
  if (!shorter && !longer) return report;
  // With both faults on, even counts go short and odd ones long, and halving i lets each list
  // advance one step at a time. For a sound length of 12 the lengths run 1, 13, 3, 20, 6, 24, 11,
  // 13.
  const unsigned i = reshaped_++;
  // Both on: short and long in turn.
  const int length = (shorter && (!longer || i % 2 == 0)) ? ShortLength(i / (longer ? 2 : 1), inputLength_)
                                                          : LongLength(i / (shorter ? 2 : 1), inputLength_);
  const std::size_t sound = report.size();
  report.resize(static_cast<std::size_t>(length));
  // resize fills the added bytes with zeros; this overwrites them with pseudo-random ones. After a
  // cut the loop does not run.
  for (std::size_t k = sound; k < report.size(); ++k) report[k] = NextByte();
  return report;
}

}  // namespace vunit
