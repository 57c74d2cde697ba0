/*
 * Holds the rules that turn replies, test outcomes and queued commands into facts for the
 * production record. TakeRead collects replies as bits until the run's start can be recorded; the
 * other functions keep no state and work from their arguments alone.
 */
#include "app/recorded_run.h"

// The switch has no default, so a compiler can warn when a new kind is not handled here.
unsigned RunReadBit(MemoryReplyKind kind) {
  switch (kind) {
    case MemoryReplyKind::FirmwareVersion:
      return kReadFirmware;
    case MemoryReplyKind::SerialNumber:
      return kReadSerial;
    case MemoryReplyKind::HandbrakeCode:
      return kReadHandbrakeCode;
    case MemoryReplyKind::SequentialCode:
      return kReadSequentialCode;
    case MemoryReplyKind::HandbrakeRecord:
      return kReadHandbrakeRecord;
    case MemoryReplyKind::SequentialThresholds:
      return kReadSequentialThresholds;
    case MemoryReplyKind::BootProductId:
    case MemoryReplyKind::Unused:
    case MemoryReplyKind::Unrecognised:
      break;
  }
  return 0;
}

bool RecordedRun::TakeRead(MemoryReplyKind kind) {
  // Comes before the other tests so that the older record's own reply is used up without setting
  // its bit; the next handbrake record reply counts.
  if (kind == MemoryReplyKind::HandbrakeRecord && awaitReadBack) {
    awaitReadBack = false;  // the older record itself: what counts is the rewrite read back
    return false;
  }
  if (!open || started || !readsSent) return false;
  // A repeated reply sets the same bit again, so order and duplicates do not matter: 0x1F with the
  // thresholds' 0x20 makes 0x3F, all six. The caller must then set started, or the next reply
  // would give true again.
  reads |= RunReadBit(kind);
  return reads == kAllRunReads;
}

std::optional<record::TestFacts> TestFactsFor(capture::TestKind kind, capture::ButtonTestOutcome outcome, int result,
                                              int i, const capture::ButtonTest& t) {
  record::TestFacts f;
  f.handbrake = kind == capture::TestKind::Handbrake;
  // kind matters only for a failure; both passed outcomes set handbrake themselves.
  switch (outcome) {
    case capture::ButtonTestOutcome::None:
      return std::nullopt;
    case capture::ButtonTestOutcome::SequentialPassed:
      f.handbrake = false;
      f.shown = false;
      return f;
    case capture::ButtonTestOutcome::HandbrakePassed:
      f.handbrake = true;
      f.outcome = result == 1 ? record::TestOutcome::Pass : record::TestOutcome::Incomplete;
      return f;
    case capture::ButtonTestOutcome::Failed:
      f.outcome = record::TestOutcome::Fail;
      f.button = i;
      f.expectedButton = t.button;
      f.presses = t.count;
      return f;
  }
  return std::nullopt;
}

record::MemoryWrite WriteAsSent(int address, std::span<const std::uint8_t> command, std::size_t dataBytes) {
  constexpr std::size_t kDataAt = 3;
  // Keeps the copy within the command: one of 8 bytes has 5 from byte 3 on, so a dataBytes of 10
  // gives 5.
  const std::size_t n = std::min(dataBytes, command.size() > kDataAt ? command.size() - kDataAt : 0);
  const auto first = command.begin() + static_cast<std::ptrdiff_t>(kDataAt);
  return {address, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(n))};
}
