#pragma once
// What a memory reply answers, told by its tag (bytes 2 and 3: the address read plus 8; inside
// the non-volatile window the unit drops the high byte). The intensity-code tags depend on the
// board, so a tag of the other board is not recognised.
#include <cstdint>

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

constexpr MemoryReplyKind ClassifyMemoryReply(std::uint8_t tagLow, std::uint8_t tagHigh, bool b699) {
  if (tagHigh == 0x81 && (tagLow == 0x00 || tagLow == 0x08)) return MemoryReplyKind::BootProductId;
  if (tagLow == 0x1A && tagHigh == 0x10) return MemoryReplyKind::FirmwareVersion;
  if (tagHigh != 0x00) return MemoryReplyKind::Unrecognised;
  if (tagLow == 0x73) return MemoryReplyKind::Unused;
  if (tagLow == (b699 ? 0x6F : 0x7C)) return MemoryReplyKind::HandbrakeCode;
  if (tagLow == (b699 ? 0x70 : 0x72)) return MemoryReplyKind::SequentialCode;
  switch (tagLow) {
    case 0x7E:
      return MemoryReplyKind::HandbrakeRecord;
    case 0x86:
      return MemoryReplyKind::SequentialThresholds;
    case 0x0B:
      return MemoryReplyKind::SerialNumber;
    default:
      return MemoryReplyKind::Unrecognised;
  }
}
