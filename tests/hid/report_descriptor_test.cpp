/*
 * Feeds raw HID descriptor bytes to the parser and checks the report lengths it derives, or that
 * it gives no result. Two tables drive this: well-formed descriptors with their expected lengths,
 * and malformed ones that must be refused. Both go through Parse, and the limits are tested from
 * either side, such as 16 pushes accepted in one table and 17 refused in the other.
 */
#include "platform/hid/report_descriptor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/hid/sample_descriptors.h"

namespace {

using hbcal_test::Bytes;
using platform::ParseReportLengths;
using platform::ReportLengths;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Parses from an allocation of exactly the descriptor's size, so that a sanitizer sees any read
// past its end.
std::optional<ReportLengths> Parse(const Bytes& d) {
  std::vector<std::uint8_t> exact(d.begin(), d.end());
  exact.shrink_to_fit();
  return ParseReportLengths(exact.data(), exact.size());
}

// Lengths are in bytes and count the id byte even when reportIds is false; 0 means that no report
// of that kind is declared. For example, 9 one-bit fields round up to 2 data bytes, giving 3.
struct WellFormed {
  std::string name;
  Bytes descriptor;
  std::uint16_t input, output, feature;
  bool reportIds;
};

TEST(ReportDescriptor, WellFormedDescriptorsGiveTheLongestReportPlusTheIdByte) {
  // 32767 data bytes: two of them fill a report up to the largest length that fits 16 bits.
  const Bytes k32767Bytes = {0x75, 0x08, 0x96, 0xFF, 0x7F, 0x81, 0x02};
  // In the pop case, 16 bits times 1 adds 2 bytes, then the restored 8 bits times 4 adds 4, so
  // with the id byte the length is 7. The largest report is 2 * 32767 + 1 = 65535. The last case
  // puts 65534 data bytes under each of two ids, which fits only if the ids are summed apart.
  const std::vector<WellFormed> cases = {
      {"empty", {}, 0, 0, 0, false},
      {"boot mouse", hbcal_test::kMouseDescriptor, 4, 0, 0, false},
      {"gamepad, longest input is id 4", hbcal_test::kGamepadDescriptor, 11, 9, 33, true},
      {"vendor", hbcal_test::kVendorDescriptor, 64, 64, 0, true},
      {"bits round up to a byte", {0x75, 0x01, 0x95, 0x09, 0x81, 0x02}, 3, 0, 0, false},
      {"zero-bit item still declares a report", {0x75, 0x00, 0x95, 0x05, 0x91, 0x02}, 0, 1, 0, false},
      {"pop restores size and count",
       {0x75, 0x08, 0x95, 0x04, 0xA4, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0xB4, 0x81, 0x02},
       1 + 2 + 4,
       0,
       0,
       false},
      {"pop restores the report id",
       {0x75, 0x08, 0x95, 0x02, 0x85, 0x01, 0xA4, 0x85, 0x02, 0x81, 0x02, 0xB4, 0x81, 0x02, 0x81, 0x02},
       1 + 4,
       0,
       0,
       true},
      {"four-byte data, little-endian",
       {0x77, 0x08, 0x00, 0x00, 0x00, 0x97, 0x10, 0x00, 0x00, 0x00, 0xB1, 0x02},
       0,
       0,
       17,
       false},
      {"long item skipped, its data looks like an input item",
       {0x75, 0x08, 0xFE, 0x04, 0x10, 0x95, 0x40, 0x81, 0x02, 0x95, 0x02, 0x81, 0x02},
       3,
       0,
       0,
       false},
      {"16 pushes are allowed", Concat({Repeat({0xA4}, 16), Repeat({0xB4}, 16)}), 0, 0, 0, false},
      {"largest report", Concat({k32767Bytes, {0x81, 0x02}}), 0xFFFF, 0, 0, false},
      {"each id has its own sum", Concat({{0x85, 0x01}, k32767Bytes, {0x81, 0x02, 0x85, 0x02, 0x81, 0x02, 0x81, 0x02}}),
       0xFFFF, 0, 0, true},
  };
  for (const WellFormed& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lengths = Parse(c.descriptor);
    // Must be an ASSERT, since the lines below dereference the optional; a failure here ends the
    // test and leaves the later cases unrun.
    ASSERT_TRUE(lengths.has_value());
    EXPECT_EQ(lengths->input, c.input);
    EXPECT_EQ(lengths->output, c.output);
    EXPECT_EQ(lengths->feature, c.feature);
    EXPECT_EQ(lengths->reportIds, c.reportIds);
  }
}

struct Malformed {
  std::string name;
  Bytes descriptor;
};

TEST(ReportDescriptor, MalformedDescriptorsAreRejected) {
  const Bytes k32767Bytes = {0x75, 0x08, 0x96, 0xFF, 0x7F, 0x81, 0x02};
  Bytes mouseCut = hbcal_test::kMouseDescriptor;
  mouseCut.resize(mouseCut.size() - 3);  // ends with the prefix of "Input (Rel)", its data cut off
  // The id past one byte is 0x0100, whose low byte alone would read as 0. The too-long input adds
  // up to 3 * 32767 = 98301 data bytes, and the output case declares 65536 in a single item, both
  // beyond 65535.
  const std::vector<Malformed> cases = {
      {"one-byte item without its data", {0x05}},
      {"two-byte item with one byte", {0x26, 0xFF}},
      {"four-byte item with three bytes", {0x97, 0x01, 0x00, 0x00}},
      {"mouse cut inside its last input item", mouseCut},
      {"long item without its header", {0xFE, 0x05}},
      {"long item shorter than it says", {0xFE, 0x05, 0x00, 0x01, 0x02}},
      {"pop with nothing pushed", {0xB4}},
      {"more pops than pushes", {0xA4, 0xB4, 0xB4}},
      {"17 pushes", Repeat({0xA4}, 17)},
      {"report id 0", {0x85, 0x00}},
      {"report id past one byte", {0x86, 0x00, 0x01}},
      {"size times count past 64 bits would wrap",
       {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}},
      {"one report too long for 16 bits", Concat({k32767Bytes, {0x81, 0x02, 0x81, 0x02}})},
      {"output report too long", {0x75, 0x08, 0x97, 0x00, 0x00, 0x01, 0x00, 0x91, 0x02}},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(c.descriptor).has_value());
  }
}

// A null pointer with length 0 counts as the empty descriptor, which is valid; with length 3 it
// must be refused without being read.
TEST(ReportDescriptor, NoDataPointerIsFineOnlyForNoBytes) {
  EXPECT_TRUE(ParseReportLengths(nullptr, 0).has_value());
  EXPECT_FALSE(ParseReportLengths(nullptr, 3).has_value());
}

}  // namespace
