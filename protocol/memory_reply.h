#pragma once
// What a memory reply answers, told by its tag (bytes 2 and 3: the address read plus 8; inside
// the non-volatile window the unit drops the high byte). The intensity-code tags depend on the
// board, so a tag of the other board is not recognised.
#include <cstdint>

#include "protocol/memory_map.h"

enum class MemoryReplyKind {
  BootProductId,
  FirmwareVersion,
  Unused,  // the read of 0x806B at every connection
  HandbrakeCode,
  SequentialCode,
  HandbrakeRecord,
  SequentialThresholds,
  SerialNumber,
  Unrecognised,
};

// How a reply's tag is formed from the address read.
enum : int { kReplyTagOffset = 8, kNonVolatileWindow = 0x8000, kNonVolatileWindowMask = 0xFF00 };

// The tag of the reply to a read of address.
constexpr int ReplyTag(int address) {
  const int tag = address + kReplyTagOffset;
  return (address & kNonVolatileWindowMask) == kNonVolatileWindow ? tag & 0xFF : tag;
}

constexpr MemoryReplyKind ClassifyMemoryReply(std::uint8_t tagLow, std::uint8_t tagHigh, bool b699) {
  const int tag = tagLow | tagHigh << 8;
  // The boot product id is also recognised by the address itself.
  if (tag == memmap::kBootProductId || tag == ReplyTag(memmap::kBootProductId)) return MemoryReplyKind::BootProductId;
  if (tag == ReplyTag(memmap::kFirmwareVersion)) return MemoryReplyKind::FirmwareVersion;
  if (tag == ReplyTag(memmap::kUnusedAtConnect)) return MemoryReplyKind::Unused;
  if (tag == ReplyTag(memmap::HandbrakeCodeAddress(b699))) return MemoryReplyKind::HandbrakeCode;
  if (tag == ReplyTag(memmap::SequentialCodeAddress(b699))) return MemoryReplyKind::SequentialCode;
  if (tag == ReplyTag(memmap::kHandbrakeRecord)) return MemoryReplyKind::HandbrakeRecord;
  if (tag == ReplyTag(memmap::kSequentialThresholds)) return MemoryReplyKind::SequentialThresholds;
  if (tag == ReplyTag(memmap::kSerialNumber)) return MemoryReplyKind::SerialNumber;
  return MemoryReplyKind::Unrecognised;
}
