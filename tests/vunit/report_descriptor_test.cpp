// The report descriptor, read back the way a HID host reads it.
#include "vunit/report_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "vunit/firmware_model.h"

namespace vunit {
namespace {

// What a host learns from a descriptor: the usage page of the top collection and the bits of
// each report per main item kind and report id.
struct Parsed {
  bool ok = true;
  unsigned topUsagePage = 0;
  unsigned topCollectionType = 0xFF;
  std::map<std::pair<unsigned, unsigned>, unsigned> bits;  // (main tag, report id) -> bits
};

Parsed Parse(const std::vector<std::uint8_t>& d) {
  Parsed p;
  unsigned usagePage = 0, reportSize = 0, reportCount = 0, reportId = 0;
  int depth = 0;
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t prefix = d[i];
    const std::size_t size = (prefix & 0x03) == 3 ? 4 : prefix & 0x03;
    if (i + 1 + size > d.size()) {
      p.ok = false;
      return p;
    }
    unsigned value = 0;
    for (std::size_t k = 0; k < size; ++k) value |= static_cast<unsigned>(d[i + 1 + k]) << (8 * k);
    i += 1 + size;
    switch (prefix & 0xFC) {
      case 0x04:
        usagePage = value;
        break;
      case 0x74:
        reportSize = value;
        break;
      case 0x84:
        reportId = value;
        break;
      case 0x94:
        reportCount = value;
        break;
      case 0xA0:
        if (depth++ == 0) {
          p.topUsagePage = usagePage;
          p.topCollectionType = value;
        }
        break;
      case 0xC0:
        if (--depth < 0) p.ok = false;
        break;
      case 0x80:
      case 0x90:
      case 0xB0:
        if (depth < 1) p.ok = false;
        p.bits[{prefix & 0xFCu, reportId}] += reportSize * reportCount;
        break;
      default:
        break;
    }
  }
  if (depth != 0) p.ok = false;
  return p;
}

struct LengthCase {
  int in, out;
};

class ReportDescriptorTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ReportDescriptorTest, DeclaresTheReportsAndTheirLengths) {
  const auto [in, out] = GetParam();
  const Parsed p = Parse(BuildReportDescriptor(in, out));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.topUsagePage, 0xFF00u) << "vendor-defined";
  EXPECT_EQ(p.topCollectionType, 0x01u) << "application collection";
  constexpr unsigned kInput = 0x80, kOutput = 0x90;
  std::set<std::pair<unsigned, unsigned>> reports;
  for (const auto& [key, bits] : p.bits) reports.insert(key);
  EXPECT_EQ(reports, (std::set<std::pair<unsigned, unsigned>>{{kInput, 1}, {kInput, 2}, {kOutput, 1}}));
  EXPECT_EQ(p.bits.at({kInput, 1}), 8u * static_cast<unsigned>(in));
  EXPECT_EQ(p.bits.at({kInput, 2}), 8u * static_cast<unsigned>(in));
  EXPECT_EQ(p.bits.at({kOutput, 1}), 8u * static_cast<unsigned>(out));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReportDescriptorTest,
                         ::testing::Values(LengthCase{11, 11}, LengthCase{63, 32}, LengthCase{255, 11},
                                           LengthCase{256, 11}, LengthCase{11, kMaxDataBytes}));

TEST(ReportDescriptorBytesTest, LogicalRangeIsZeroTo255) {
  // A one-byte Logical Maximum of 0xFF would read as -1; the maximum must be the two-byte 255.
  const std::vector<std::uint8_t> d = BuildReportDescriptor(11, 11);
  const std::vector<std::uint8_t> max255 = {0x26, 0xFF, 0x00};
  EXPECT_NE(std::search(d.begin(), d.end(), max255.begin(), max255.end()), d.end());
}

}  // namespace
}  // namespace vunit
