/*
 * Encodes the unit's HID report descriptor as a run of bytes, item by item. Global items such as
 * the usage page, the logical range and the report size are written once and stay in force for the
 * three reports that follow, while each report sets its own id, usage and count before the main
 * item that completes it. The order of the writer's calls is therefore the order, and part of the
 * meaning, of the descriptor.
 */
#include "vunit/report_descriptor.h"

#include <algorithm>

#include "vunit/firmware_model.h"

namespace vunit {

namespace {

// Short items: one prefix byte (tag, type, size code) and 0, 1 or 2 data bytes, little-endian.
class ItemWriter {
 public:
  // Picks the shorter form that holds the value: Item(kReportSize, 8) gives 75 08, and a value
  // above 255 gets size code 2 and two bytes.
  void Item(std::uint8_t prefix, unsigned value) {
    if (value <= 0xFF) {
      out_.push_back(static_cast<std::uint8_t>(prefix | 0x01));
      out_.push_back(static_cast<std::uint8_t>(value));
    } else {
      out_.push_back(static_cast<std::uint8_t>(prefix | 0x02));
      out_.push_back(static_cast<std::uint8_t>(value & 0xFF));
      out_.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
    }
  }
  // Logical Maximum 255 needs two bytes: one byte would read as the signed value -1.
  void Item16(std::uint8_t prefix, unsigned value) {
    // Item16(kLogicalMaximum, 0xFF) gives 26 FF 00.
    out_.push_back(static_cast<std::uint8_t>(prefix | 0x02));
    out_.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
  }
  void Bare(std::uint8_t prefix) { out_.push_back(prefix); }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Item prefixes without their size code.
constexpr std::uint8_t kUsagePage = 0x04;       // global
constexpr std::uint8_t kLogicalMinimum = 0x14;  // global
constexpr std::uint8_t kLogicalMaximum = 0x24;  // global
constexpr std::uint8_t kReportSize = 0x74;      // global
constexpr std::uint8_t kReportId = 0x84;        // global
constexpr std::uint8_t kReportCount = 0x94;     // global
constexpr std::uint8_t kUsage = 0x08;           // local
constexpr std::uint8_t kInput = 0x80;           // main
constexpr std::uint8_t kOutput = 0x90;          // main
constexpr std::uint8_t kCollection = 0xA0;      // main
constexpr std::uint8_t kEndCollection = 0xC0;   // main, no data

constexpr unsigned kVendorPage = 0xFF00;
constexpr unsigned kApplication = 0x01;
// Bit 0 clear is data, bit 1 set is variable, bit 2 clear is absolute.
constexpr unsigned kDataVariableAbsolute = 0x02;

}  // namespace

std::vector<std::uint8_t> BuildReportDescriptor(int inputDataBytes, int outputDataBytes) {
  // A length out of range is pulled to the nearer limit, not refused.
  const auto in = static_cast<unsigned>(std::clamp(inputDataBytes, kMinDataBytes, kMaxDataBytes));
  const auto out = static_cast<unsigned>(std::clamp(outputDataBytes, kMinDataBytes, kMaxDataBytes));
  ItemWriter w;
  w.Item16(kUsagePage, kVendorPage);
  w.Item(kUsage, 0x01);
  w.Item(kCollection, kApplication);
  w.Item(kLogicalMinimum, 0);
  w.Item16(kLogicalMaximum, 0xFF);
  w.Item(kReportSize, 8);

  w.Item(kReportId, kLiveReportId);
  // A usage is a local item, used up by the next main item, so each report states its own.
  w.Item(kUsage, 0x01);
  w.Item(kReportCount, in);
  w.Item(kInput, kDataVariableAbsolute);

  w.Item(kReportId, kMemoryReplyId);
  w.Item(kUsage, 0x02);
  w.Item(kReportCount, in);
  w.Item(kInput, kDataVariableAbsolute);

  w.Item(kReportId, kCommandReportId);
  w.Item(kUsage, 0x03);
  w.Item(kReportCount, out);
  w.Item(kOutput, kDataVariableAbsolute);

  w.Bare(kEndCollection);
  return w.Take();
}

}  // namespace vunit
