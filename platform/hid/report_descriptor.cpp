#include "platform/hid/report_descriptor.h"

#include <array>

namespace platform {

namespace {

enum Kind { kInput, kOutput, kFeature, kKinds };

// Item types and tags of the short items that decide report lengths.
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;
constexpr unsigned kMainInput = 0x8;
constexpr unsigned kMainOutput = 0x9;
constexpr unsigned kMainFeature = 0xB;
constexpr unsigned kGlobalReportSize = 0x7;
constexpr unsigned kGlobalReportId = 0x8;
constexpr unsigned kGlobalReportCount = 0x9;
constexpr unsigned kGlobalPush = 0xA;
constexpr unsigned kGlobalPop = 0xB;
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// The longest report whose length, with the id byte, still fits the 16-bit length fields.
constexpr std::uint64_t kMaxReportBits = 8ull * (0xFFFFu - 1u);
// Real descriptors nest Push a level or two; a deep stack only comes from garbage.
constexpr std::size_t kMaxPushDepth = 16;

struct Globals {
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint8_t reportId = 0;
};

struct Report {
  std::uint64_t bits = 0;
  bool declared = false;
};

}  // namespace

std::optional<ReportLengths> ParseReportLengths(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr && size != 0) return std::nullopt;

  std::array<std::array<Report, 256>, kKinds> reports{};
  Globals globals;
  std::array<Globals, kMaxPushDepth> stack{};
  std::size_t depth = 0;
  bool reportIds = false;

  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t prefix = data[pos];
    const std::size_t left = size - pos - 1;  // bytes after the prefix
    if (prefix == kLongItemPrefix) {
      // Long items carry nothing about report layout; only their extent matters.
      if (left < 2) return std::nullopt;
      const std::size_t dataSize = data[pos + 1];
      if (left - 2 < dataSize) return std::nullopt;
      pos += 3 + dataSize;
      continue;
    }
    const std::size_t dataSize = (prefix & 3u) == 3u ? 4u : (prefix & 3u);
    if (left < dataSize) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < dataSize; ++i) value |= static_cast<std::uint32_t>(data[pos + 1 + i]) << (8 * i);
    pos += 1 + dataSize;

    const unsigned type = (prefix >> 2) & 3u;
    const unsigned tag = prefix >> 4;
    if (type == kTypeGlobal) {
      switch (tag) {
        case kGlobalReportSize:
          globals.reportSize = value;
          break;
        case kGlobalReportCount:
          globals.reportCount = value;
          break;
        case kGlobalReportId:
          // Id 0 is reserved for "no ids" and ids are one byte on the wire.
          if (value == 0 || value > 0xFF) return std::nullopt;
          globals.reportId = static_cast<std::uint8_t>(value);
          reportIds = true;
          break;
        case kGlobalPush:
          if (depth == kMaxPushDepth) return std::nullopt;
          stack[depth++] = globals;
          break;
        case kGlobalPop:
          if (depth == 0) return std::nullopt;
          globals = stack[--depth];
          break;
        default:
          break;
      }
    } else if (type == kTypeMain) {
      Kind kind;
      if (tag == kMainInput) kind = kInput;
      else if (tag == kMainOutput) kind = kOutput;
      else if (tag == kMainFeature) kind = kFeature;
      else continue;  // collections and reserved tags add no data
      Report& report = reports[kind][globals.reportId];
      // Both factors are below 2^32, so the product fits 64 bits; checking it before the sum keeps
      // the sum below 2^64 too.
      const std::uint64_t itemBits = static_cast<std::uint64_t>(globals.reportSize) * globals.reportCount;
      if (itemBits > kMaxReportBits || report.bits + itemBits > kMaxReportBits) return std::nullopt;
      report.bits += itemBits;
      report.declared = true;
    }
    // Local items (usages, designators, delimiters) and reserved types do not change lengths.
  }

  std::array<std::uint16_t, kKinds> lengths{};
  for (int kind = 0; kind < kKinds; ++kind) {
    for (const Report& report : reports[kind]) {
      if (!report.declared) continue;
      const std::uint64_t bytes = (report.bits + 7) / 8 + 1;  // + the report id byte
      if (bytes > lengths[kind]) lengths[kind] = static_cast<std::uint16_t>(bytes);
    }
  }
  ReportLengths result;
  result.input = lengths[kInput];
  result.output = lengths[kOutput];
  result.feature = lengths[kFeature];
  result.reportIds = reportIds;
  return result;
}

}  // namespace platform
