#pragma once
// What the dialog keeps about the run being recorded, and the small rules that turn its fields
// into the record's facts. Pure, so that each rule is checked alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "liveview/capture_rules.h"
#include "protocol/memory_reply.h"
#include "record/facts.h"

// The replies that run_started waits for after the post-connect reads, one bit each.
enum : unsigned {
  kReadFirmware = 1u << 0,
  kReadSerial = 1u << 1,
  kReadHandbrakeCode = 1u << 2,
  kReadSequentialCode = 1u << 3,
  kReadHandbrakeRecord = 1u << 4,
  kReadSequentialThresholds = 1u << 5,
  kAllRunReads = (1u << 6) - 1,
};
// The bit of a reply kind; 0 for kinds run_started does not wait for.
unsigned RunReadBit(MemoryReplyKind kind);

struct RecordedRun {
  bool open = false;           // a unit is connected and its run begun
  bool started = false;        // run_started has been recorded
  bool readsSent = false;      // the post-connect reads have gone out
  unsigned reads = 0;          // replies taken since then
  bool awaitReadBack = false;  // an older handbrake record was rewritten: its read-back counts
  std::optional<record::HandbrakePositions> olderRecord;
  std::optional<std::string> serial;  // as read
  // A save being recorded: its facts so far and the writes queued since it began.
  bool saving = false;
  record::CalibrationFacts save;

  // Takes one reply; true when it completes what run_started waits for.
  bool TakeRead(MemoryReplyKind kind);
};

// The test result of one look at the buttons, or nothing when the test goes on. result is
// m_nResult after the outcome was shown (1 OK, 0 "Incomplete!", -1 FAIL); i the button looked at.
std::optional<record::TestFacts> TestFactsFor(capture::TestKind kind, capture::ButtonTestOutcome outcome, int result,
                                              int i, const capture::ButtonTest& t);

// A write as queued: the address as asked and the data bytes of the command (bytes 3 on).
record::MemoryWrite WriteAsSent(int address, std::span<const std::uint8_t> command, std::size_t dataBytes);
