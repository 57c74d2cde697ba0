// The firmware model on its own: commands byte for byte, memory, intensity, lever and buttons.
#include "vunit/firmware_model.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "test_support.h"
#include "vunit/intensity.h"

namespace vunit {
namespace {

using test::Command;

// A window whose every byte holds its own offset, so that any 8 bytes read show where they came from.
NonVolatileMemory CountingWindow() {
  // The window has 256 bytes, so the offsets 0x00 to 0xFF fit in one byte each and none occurs
  // twice.
  NonVolatileMemory nv;
  for (std::size_t i = 0; i < nv.size(); ++i) nv[i] = static_cast<std::uint8_t>(i);
  return nv;
}

// Goes round the write command: it takes a copy of the whole window, changes the given bytes and
// puts the copy back, so the other bytes keep their values.
void Poke(FirmwareModel& m, std::uint16_t address, std::initializer_list<std::uint8_t> bytes) {
  NonVolatileMemory nv = m.NonVolatile();
  // Turns an address into an offset, for example 0x807E into 0x7E. An address below the window
  // wraps to a huge offset, and at() then throws instead of writing out of bounds.
  std::size_t at = address - kNonVolatileBase;
  for (std::uint8_t b : bytes) nv.at(at++) = b;
  m.SetNonVolatile(nv);
}

// Puts the lever where the sensor reads value and checks that it does.
void LeverToSensor(FirmwareModel& m, int value) {
  // The travel is worked out for the intensity in force, so set the intensity before calling this.
  m.SetLever(m.TravelForSensor(value));
  // A fatal failure in a helper only leaves the helper, which is why the callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(m.Sensor(), value) << "the sensor cannot reach " << value << " at " << m.GainPercent() << " %";
}

// --- ReadMemory ------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  Variant variant;
  std::uint16_t address;
  // Bytes 2 and 3 of the reply, the low and the high byte of the tag.
  std::uint8_t tag2, tag3;
  std::array<std::uint8_t, 8> data;
};

class ReadMemoryTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMemoryTest, RepliesWithTagAndEightBytes) {
  const ReadCase& c = GetParam();
  FirmwareModel m(c.variant);
  // With this content the expected data of a window read is simply the run of offsets it starts
  // from.
  m.SetNonVolatile(CountingWindow());
  const std::optional<Report> reply = m.HandleOutputReport(
      Command({0x04, static_cast<std::uint8_t>(c.address & 0xFF), static_cast<std::uint8_t>(c.address >> 8)}));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 12u);
  EXPECT_EQ((*reply)[0], 0x02);
  EXPECT_EQ((*reply)[2], c.tag2);
  EXPECT_EQ((*reply)[3], c.tag3);
  // The eight data bytes start at byte 4, after the id, one other byte and the two tag bytes.
  EXPECT_EQ(Report(reply->begin() + 4, reply->end()), Report(c.data.begin(), c.data.end()));
}

// The tag is the address plus 8, but a window read uses the offset in place of the address: 0x8003
// gives 0x000B and 0x80FC gives 0x0104, while 0x8100 gives 0x8108. A read that crosses the window
// end goes on at 0x8100, hence 0x95, 0xB6 after 0xFF. At 0xFFFC both the tag and the address read
// wrap round to the bottom.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ReadMemoryTest,
    ::testing::Values(
        ReadCase{"BootPidStandard", Variant::Standard, 0x8100, 0x08, 0x81, {0x95, 0xB6, 0, 0, 0, 0, 0, 0}},
        ReadCase{"BootPidB699", Variant::B699, 0x8100, 0x08, 0x81, {0x99, 0xB6, 0, 0, 0, 0, 0, 0}},
        ReadCase{"FirmwareVersion", Variant::Standard, 0x1012, 0x1A, 0x10, {0x0C, 0x02, 0, 0, 0, 0, 0, 0}},
        ReadCase{"FirmwareVersionFromBelow", Variant::Standard, 0x1010, 0x18, 0x10, {0, 0, 0x0C, 0x02, 0, 0, 0, 0}},
        ReadCase{
            "SerialAndFlags", Variant::Standard, 0x8003, 0x0B, 0x00, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}},
        ReadCase{
            "HandbrakeRecord", Variant::Standard, 0x8076, 0x7E, 0x00, {0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D}},
        ReadCase{"Thresholds", Variant::Standard, 0x807E, 0x86, 0x00, {0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85}},
        ReadCase{"Unused806B", Variant::Standard, 0x806B, 0x73, 0x00, {0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72}},
        ReadCase{
            "B699HandbrakeCode", Variant::B699, 0x8067, 0x6F, 0x00, {0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E}},
        ReadCase{"AcrossWindowEnd", Variant::Standard, 0x80FC, 0x04, 0x01, {0xFC, 0xFD, 0xFE, 0xFF, 0x95, 0xB6, 0, 0}},
        ReadCase{"WrapsAtTopOfAddressSpace", Variant::Standard, 0xFFFC, 0x04, 0x00, {0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareModelTest, ReplyIsPaddedToTheInputLength) {
  // 63 data bytes and the report id make a report of 64 bytes.
  FirmwareModel m(Variant::Standard, 63);
  const std::optional<Report> reply = m.HandleOutputReport(Command({0x04, 0x00, 0x81}));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 64u);
  EXPECT_EQ((*reply)[4], 0x95);
  // A longer report does not carry more memory: the data still ends at byte 11 and the rest is
  // padding.
  for (std::size_t i = 12; i < reply->size(); ++i) EXPECT_EQ((*reply)[i], 0x00) << "byte " << i;
}

// --- WriteMemory -----------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  Report command;                              // from byte 1 on
  std::map<std::size_t, std::uint8_t> expect;  // window offsets that change; all others stay 0xFF
};

class WriteMemoryTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteMemoryTest, WritesExactlyTheDataBytes) {
  const WriteCase& c = GetParam();
  FirmwareModel m;
  // A full-length report filled with zeros. The longest command here, with 8 data bytes, takes 11
  // bytes and just fits behind the id.
  Report report(12, 0x00);
  report[0] = 0x01;
  std::copy(c.command.begin(), c.command.end(), report.begin() + 1);
  EXPECT_FALSE(m.HandleOutputReport(report).has_value()) << "a write is not answered";
  // Looks at the whole window, so a byte written outside the expected range is found. A new model
  // starts erased, with 0xFF everywhere.
  for (std::size_t i = 0; i < kNonVolatileSize; ++i) {
    const auto it = c.expect.find(i);
    EXPECT_EQ(m.NonVolatile()[i], it == c.expect.end() ? 0xFF : it->second) << "offset 0x" << std::hex << i;
  }
}

// After the command byte come the window offset, the count and the data. Counts from 1 to 8 are
// carried out, while 0 and 9 write nothing at all. A write of 4 bytes at 0xFE stores two and drops
// the others, and it does not wrap round to offset 0x00.
INSTANTIATE_TEST_SUITE_P(
    Writes, WriteMemoryTest,
    ::testing::Values(
        WriteCase{"ProductionFlags", {0x03, 0x07, 0x01, 0x0B}, {{0x07, 0x0B}}},
        WriteCase{"SerialWord",
                  {0x03, 0x03, 0x04, 0x39, 0x30, 0x00, 0x00},
                  {{0x03, 0x39}, {0x04, 0x30}, {0x05, 0x00}, {0x06, 0x00}}},
        WriteCase{"Thresholds", {0x03, 0x7E, 0x02, 0x96, 0x50}, {{0x7E, 0x96}, {0x7F, 0x50}}},
        WriteCase{"HandbrakeRecord",
                  {0x03, 0x76, 0x08, 0x01, 0x00, 0xC8, 0x3F, 0x28, 0x00, 0x00, 0x00},
                  {{0x76, 0x01},
                   {0x77, 0x00},
                   {0x78, 0xC8},
                   {0x79, 0x3F},
                   {0x7A, 0x28},
                   {0x7B, 0x00},
                   {0x7C, 0x00},
                   {0x7D, 0x00}}},
        WriteCase{"BytesAfterTheCountAreNotWritten",
                  {0x03, 0x10, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
                  {{0x10, 0xAA}, {0x11, 0xBB}}},
        WriteCase{"StopsAtTheWindowEnd", {0x03, 0xFE, 0x04, 0x11, 0x22, 0x33, 0x44}, {{0xFE, 0x11}, {0xFF, 0x22}}},
        WriteCase{"CountZeroIgnored", {0x03, 0x10, 0x00, 0xAA}, {}},
        WriteCase{"CountNineIgnored", {0x03, 0x10, 0x09, 0xAA, 0xBB}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareModelTest, ShortReportReadsMissingBytesAsZero) {
  FirmwareModel m;
  const std::uint8_t shortWrite[] = {0x01, 0x03, 0x20, 0x02, 0x5A};  // second data byte missing
  m.HandleOutputReport(shortWrite);
  EXPECT_EQ(m.NonVolatile()[0x20], 0x5A);
  // The byte was 0xFF before, so 0x00 shows that the missing byte was written as zero and not left
  // out.
  EXPECT_EQ(m.NonVolatile()[0x21], 0x00);
}

// --- Reports that change nothing ---------------------------------------------------------------

struct IgnoredCase {
  const char* name;
  Report report;  // whole report, byte 0 included
};

class IgnoredReportTest : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredReportTest, ChangesNothingAndAnswersNothing) {
  FirmwareModel m;
  // Moves the lever off its starting position, so that the live reports compared below are not
  // just the default ones.
  m.SetLever(0.2);
  // A live report also advances the record of samples, so two reports from one model could differ.
  // The copy starts with the same samples, and each model is asked once.
  FirmwareModel before = m;
  std::string log;
  EXPECT_FALSE(m.HandleOutputReport(GetParam().report, &log).has_value());
  // The log text is the only sign that the report was seen, since there is no reply and no change
  // of state.
  EXPECT_NE(log.find("ignored"), std::string::npos) << log;
  EXPECT_EQ(m.NonVolatile(), before.NonVolatile());
  EXPECT_EQ(m.CalibrationMode(), before.CalibrationMode());
  EXPECT_EQ(m.LiveReport(), before.LiveReport());
}

// Covers reports with no bytes, with an id other than 0x01, with an unknown command, and with a
// known command whose argument is out of range. Calibration mode knows only 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Reports, IgnoredReportTest,
    ::testing::Values(IgnoredCase{"Empty", {}},
                      IgnoredCase{"ReadWithReportId2", {0x02, 0x04, 0x00, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}},
                      IgnoredCase{"WriteWithReportId0", {0x00, 0x03, 0x07, 0x01, 0x0B, 0, 0, 0, 0, 0, 0, 0}},
                      IgnoredCase{"UnknownCommand", Command({0x55, 0x01, 0x02})},
                      IgnoredCase{"CalibrationModeTwo", Command({0x0A, 0x02})},
                      IgnoredCase{"WriteCountNine", Command({0x03, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareModelTest, CalibrationModeOnOffAndFinish) {
  FirmwareModel m;
  EXPECT_FALSE(m.CalibrationMode());
  EXPECT_FALSE(m.HandleOutputReport(Command({0x0A, 0x01})).has_value());
  EXPECT_TRUE(m.CalibrationMode());
  m.HandleOutputReport(Command({0x0A, 0x00}));
  EXPECT_FALSE(m.CalibrationMode());
  m.HandleOutputReport(Command({0x0A, 0x01}));
  // Command 0x0B leaves calibration mode without an argument, just as 0x0A with 0 does.
  EXPECT_FALSE(m.HandleOutputReport(Command({0x0B})).has_value());
  EXPECT_FALSE(m.CalibrationMode());
}

// --- Intensity -------------------------------------------------------------------------------

struct IntensityCase {
  const char* name;
  Variant variant;
  Report command;                      // from byte 1 on
  std::optional<std::uint8_t> expect;  // intensity in force afterwards; nullopt: unchanged
  double gainPercent;                  // when expect is set
};

class IntensityCommandTest : public ::testing::TestWithParam<IntensityCase> {};

TEST_P(IntensityCommandTest, SetsTheIntensityInForce) {
  const IntensityCase& c = GetParam();
  FirmwareModel m(c.variant);
  m.HandleOutputReport(Command({0x0A, 0x01}));  // calibration mode: the commanded intensity rules
  // Read after entering calibration mode, so that the change of mode itself cannot be mistaken for
  // an effect of the command.
  const std::uint8_t before = m.IntensityInForce();
  Report report(12, 0x00);
  report[0] = 0x01;
  std::copy(c.command.begin(), c.command.end(), report.begin() + 1);
  EXPECT_FALSE(m.HandleOutputReport(report).has_value());
  // With no expected value the command must leave the intensity as it was.
  EXPECT_EQ(m.IntensityInForce(), c.expect.value_or(before));
  EXPECT_EQ(m.LiveReport()[11], c.expect.value_or(before)) << "byte 11 carries the intensity in force";
  if (c.expect) {
    EXPECT_NEAR(m.GainPercent(), c.gainPercent, 1e-9);
  }
}

// The standard board takes register 0x2D, then 1, then a code from the table. The B699 board takes
// a raw value sent twice, from 0 to 254, with a gain in proportion: 127 / 254 * 571.5 = 285.75 %.
// Each board ignores the other's command, and a malformed one changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Commands, IntensityCommandTest,
    ::testing::Values(
        IntensityCase{"StandardHighest", Variant::Standard, {0x08, 0x2D, 0x01, 0x43}, 67, 571.5},
        IntensityCase{"StandardLowest", Variant::Standard, {0x08, 0x2D, 0x01, 0x1F}, 31, 31.3},
        IntensityCase{"StandardNotACode", Variant::Standard, {0x08, 0x2D, 0x01, 0x44}, std::nullopt, 0},
        IntensityCase{"StandardByte3NotOne", Variant::Standard, {0x08, 0x2D, 0x00, 0x43}, std::nullopt, 0},
        IntensityCase{"StandardOtherRegister", Variant::Standard, {0x08, 0x2A, 0x01, 0x3F}, std::nullopt, 0},
        IntensityCase{"StandardIgnoresDirect", Variant::Standard, {0x0C, 0xFE, 0xFE}, std::nullopt, 0},
        IntensityCase{"B699Highest", Variant::B699, {0x0C, 0xFE, 0xFE}, 254, 571.5},
        IntensityCase{"B699Zero", Variant::B699, {0x0C, 0x00, 0x00}, 0, 0.0},
        IntensityCase{"B699Half", Variant::B699, {0x0C, 0x7F, 0x7F}, 127, 285.75},
        IntensityCase{"B699Mismatch", Variant::B699, {0x0C, 0xFE, 0xFD}, std::nullopt, 0},
        IntensityCase{"B699Above254", Variant::B699, {0x0C, 0xFF, 0xFF}, std::nullopt, 0},
        IntensityCase{"B699IgnoresRegister", Variant::B699, {0x08, 0x2D, 0x01, 0x43}, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareModelTest, OtherSensorRegistersAreStored) {
  FirmwareModel m;
  // A write to this register does not touch the intensity, as the command cases above show, but
  // its value must still be kept.
  m.HandleOutputReport(Command({0x08, 0x2A, 0x01, 0x3F}));
  EXPECT_EQ(m.SensorRegister(0x2A), 0x3F);
}

TEST(IntensityTableTest, CodesAreDistinctAndGainsRise) {
  const auto& table = IntensityTable();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_GT(table[i].gainPercent, table[i - 1].gainPercent) << "row " << i;
    // Checks each code against all earlier rows, because the codes do not rise with the gain: the
    // weakest is 31, 100 % is 9 and the strongest is 67.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(table[i].code, table[j].code) << "rows " << j << " and " << i;
  }
  EXPECT_EQ(table[0].code, 31);
  EXPECT_DOUBLE_EQ(table[0].gainPercent, 31.3);
  EXPECT_EQ(table[22].code, 9);
  EXPECT_DOUBLE_EQ(table[22].gainPercent, 100.0);
  EXPECT_EQ(table[44].code, 67);
  EXPECT_DOUBLE_EQ(table[44].gainPercent, 571.5);
  // 0xFF is what erased memory holds. As neither scale accepts it, an unset intensity is never
  // taken for a stored one.
  EXPECT_FALSE(StandardGainPercent(0xFF).has_value());
  EXPECT_FALSE(RawGainPercent(0xFF).has_value());
}

struct StoredIntensityCase {
  const char* name;
  Variant variant;
  bool handbrake;
  bool calibration;
  // Bytes put into an otherwise erased window before the commands are sent.
  std::map<std::uint16_t, std::uint8_t> stored;
  std::uint8_t commanded;  // sent before leaving calibration mode
  std::uint8_t expect;
};

class StoredIntensityTest : public ::testing::TestWithParam<StoredIntensityCase> {};

TEST_P(StoredIntensityTest, OutsideCalibrationTheStoredOneRules) {
  const StoredIntensityCase& c = GetParam();
  FirmwareModel m(c.variant);
  for (const auto& [address, value] : c.stored) Poke(m, address, {value});
  m.SetHandbrakeMode(c.handbrake);
  // The intensity is sent in calibration mode first. Leaving the mode afterwards must bring the
  // stored value back into force, if there is a valid one.
  m.HandleOutputReport(Command({0x0A, 0x01}));
  if (c.variant == Variant::B699) m.HandleOutputReport(Command({0x0C, c.commanded, c.commanded}));
  else m.HandleOutputReport(Command({0x08, 0x2D, 0x01, c.commanded}));
  if (!c.calibration) m.HandleOutputReport(Command({0x0B}));
  EXPECT_EQ(m.IntensityInForce(), c.expect);
  EXPECT_EQ(m.LiveReport()[11], c.expect);
}

// In each table the first entry is the one used in sequential mode and the second the one used in
// handbrake mode. The two boards use different addresses.
const std::map<std::uint16_t, std::uint8_t> kStandardCodes = {{0x806A, 7}, {0x8074, 5}};
const std::map<std::uint16_t, std::uint8_t> kB699Codes = {{0x8068, 100}, {0x8067, 150}};

// Outside calibration mode the stored intensity wins, and 0xFF or a code not in the table falls
// back to the commanded one. Inside calibration mode the commanded one wins even when a valid one
// is stored. Values at the other board's addresses have no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredIntensityTest,
    ::testing::Values(
        StoredIntensityCase{"StandardSequential", Variant::Standard, false, false, kStandardCodes, 67, 7},
        StoredIntensityCase{"StandardHandbrake", Variant::Standard, true, false, kStandardCodes, 67, 5},
        StoredIntensityCase{"StandardInCalibration", Variant::Standard, false, true, kStandardCodes, 67, 67},
        StoredIntensityCase{"StandardErased", Variant::Standard, false, false, {}, 67, 67},
        StoredIntensityCase{"StandardNotACode", Variant::Standard, true, false, {{0x8074, 0x44}}, 67, 67},
        StoredIntensityCase{"B699Sequential", Variant::B699, false, false, kB699Codes, 254, 100},
        StoredIntensityCase{"B699Handbrake", Variant::B699, true, false, kB699Codes, 254, 150},
        StoredIntensityCase{"B699InCalibration", Variant::B699, true, true, kB699Codes, 254, 254},
        StoredIntensityCase{"B699IgnoresStandardAddresses", Variant::B699, false, false, kStandardCodes, 254, 254},
        StoredIntensityCase{"StandardIgnoresB699Addresses", Variant::Standard, true, false, kB699Codes, 67, 67}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Lever -----------------------------------------------------------------------------------

struct LeverCase {
  std::uint8_t code;
  bool reachesAnEnd;  // a full stroke comes within 16 of 0 or 255
};

class LeverGainTest : public ::testing::TestWithParam<LeverCase> {};

TEST_P(LeverGainTest, FullStrokeAgainstTheEndsOfTheScale) {
  FirmwareModel m;
  // Calibration mode makes the commanded code rule, so the gain under test does not depend on the
  // memory.
  m.HandleOutputReport(Command({0x0A, 0x01}));
  m.HandleOutputReport(Command({0x08, 0x2D, 0x01, GetParam().code}));
  // 256 is above any sensor value, so the first comparison in the loop cannot fail.
  int lo = 255, hi = 0, previous = 256;
  for (int i = 0; i <= 1000; ++i) {
    m.SetLever(i / 1000.0);
    const int s = m.Sensor();
    EXPECT_LE(s, previous) << "pulling never raises the value";
    previous = s;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  // Below 16 or from 240 up is the same distance from either end, since 255 - 240 = 15. Strong
  // codes must reach that zone and weak ones must stay out of it.
  EXPECT_EQ(lo < 16 || hi >= 240, GetParam().reachesAnEnd) << "range " << lo << ".." << hi;
}

INSTANTIATE_TEST_SUITE_P(Codes, LeverGainTest,
                         ::testing::Values(LeverCase{67, true}, LeverCase{1, true}, LeverCase{45, true},
                                           LeverCase{7, false}, LeverCase{9, false}, LeverCase{31, false}));

TEST(FirmwareModelTest, HighestIntensitySaturatesBothEnds) {
  FirmwareModel m;
  // Needs no calibration mode: the memory is erased, so the commanded intensity is in force
  // anyway.
  m.HandleOutputReport(Command({0x08, 0x2D, 0x01, 0x43}));
  m.SetLever(0.2);
  EXPECT_EQ(m.Sensor(), 255);
  m.SetLever(0.8);
  EXPECT_EQ(m.Sensor(), 0);
}

TEST(FirmwareModelTest, NominalStrokeCoversRoughly40To215) {
  FirmwareModel m;  // power-up: 100 %
  ASSERT_DOUBLE_EQ(m.GainPercent(), 100.0);
  m.SetLever(0.0);
  EXPECT_NEAR(m.Sensor(), 215, 10);
  // Pulling lowers the sensor value, so the full stroke gives the low end.
  m.SetLever(1.0);
  EXPECT_NEAR(m.Sensor(), 40, 10);
  m.SetLever(FirmwareModel::RestTravel(false));
  EXPECT_NEAR(m.Sensor(), 128, 1) << "the shifter rests mid-scale";
}

TEST(FirmwareModelTest, TravelForSensorHitsEveryReachableValue) {
  FirmwareModel m;
  // At a weaker intensity the ends of the scale lie outside the stroke, and the loop over all 256
  // values would fail there.
  m.HandleOutputReport(Command({0x08, 0x2D, 0x01, 0x43}));  // 571.5 %: every value is reachable
  for (int v = 0; v <= 255; ++v) {
    m.SetLever(m.TravelForSensor(v));
    EXPECT_EQ(m.Sensor(), v);
  }
}

TEST(FirmwareModelTest, SamplesFollowTheLeverAcrossThePeriod) {
  FirmwareModel m;
  m.SetLever(0.5);
  // Lets the record of samples settle at the new position, so the next report holds four equal
  // ones.
  m.LiveReport();
  Report r = m.LiveReport();
  const std::uint8_t rest = r[4];
  EXPECT_EQ(r[6], rest);
  EXPECT_EQ(r[8], rest);
  EXPECT_EQ(r[10], rest);

  m.SetLever(0.0);
  r = m.LiveReport();
  // The samples stand in the even bytes, newest first. After the jump from 0.5 to 0.0 they climb
  // from byte 10 to byte 4, as if the lever had moved evenly during the period, and even the
  // oldest has already left the resting value.
  EXPECT_EQ(r[4], m.Sensor()) << "byte 4 is the newest sample";
  EXPECT_GT(r[4], r[6]);
  EXPECT_GT(r[6], r[8]);
  EXPECT_GT(r[8], r[10]);
  EXPECT_GT(r[10], rest);
  for (std::size_t odd : {3u, 5u, 7u, 9u}) EXPECT_EQ(r[odd], 0) << "byte " << odd;

  r = m.LiveReport();
  EXPECT_EQ(r[10], r[4]) << "a lever that stays puts out four equal samples";
}

TEST(FirmwareModelTest, ModeSwitchBit) {
  FirmwareModel m;
  m.SetHandbrakeMode(true);
  // Bit 0x04 of byte 2 is set in sequential mode and clear in handbrake mode.
  EXPECT_EQ(m.LiveReport()[2], 0x00);
  m.SetHandbrakeMode(false);
  EXPECT_EQ(m.LiveReport()[2], 0x04);
}

// --- Buttons from the stored sequential thresholds -----------------------------------------

struct ThresholdCase {
  const char* name;
  bool calibration;
  bool handbrake;
  bool stored;
  bool derived;  // whether the thresholds drive "-" and "+"
};

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, MinusAtOrAboveUpPlusAtOrBelowDown) {
  const ThresholdCase& c = GetParam();
  constexpr int kUp = 150, kDown = 80;
  FirmwareModel m;
  // The upper threshold is stored at 0x807E and the lower one right after it.
  if (c.stored) Poke(m, 0x807E, {kUp, kDown});
  m.SetHandbrakeMode(c.handbrake);
  if (c.calibration) m.HandleOutputReport(Command({0x0A, 0x01}));
  bool sawUpEdge = false, sawDownEdge = false;
  // The stroke spans about 175 sensor values in 1000 steps, so each value lasts several steps and
  // none is skipped.
  for (int i = 0; i <= 1000; ++i) {
    m.SetLever(i / 1000.0);
    const Report r = m.LiveReport();
    const int s = m.Sensor();
    const bool minus = r[1] & 0x01, plus = r[1] & 0x02;
    // Both comparisons include the threshold itself: 150 already gives "-" and 80 already gives
    // "+".
    EXPECT_EQ(minus, c.derived && s >= kUp) << "sensor " << s;
    EXPECT_EQ(plus, c.derived && s <= kDown) << "sensor " << s;
    EXPECT_FALSE(r[1] & 0x04) << "no trigger without a handbrake record";
    sawUpEdge |= s == kUp;
    sawDownEdge |= s == kDown;
  }
  // Without a reading of exactly 150 and 80, the sweep could not tell an inclusive comparison from
  // a strict one.
  EXPECT_TRUE(sawUpEdge && sawDownEdge) << "the sweep must pass both thresholds exactly";
}

// The thresholds drive the buttons only when they are stored, the mode is sequential and
// calibration is off. Each of the other three cases breaks one of these conditions.
INSTANTIATE_TEST_SUITE_P(Cases, ThresholdTest,
                         ::testing::Values(ThresholdCase{"Stored", false, false, true, true},
                                           ThresholdCase{"InCalibration", true, false, true, false},
                                           ThresholdCase{"NotStored", false, false, false, false},
                                           ThresholdCase{"HandbrakeMode", false, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareModelTest, PhysicalButtonsAddToDerivedOnes) {
  FirmwareModel m;
  Poke(m, 0x807E, {150, 80});
  // 200 lies above the upper threshold of 150, so "-" is derived from the lever position alone.
  ASSERT_NO_FATAL_FAILURE(LeverToSensor(m, 200));
  m.SetButton(Button::Plus, true);
  EXPECT_EQ(m.LiveReport()[1], 0x03);
  m.SetButton(Button::Plus, false);
  // Releasing "+" clears only its own bit, 0x02, and the derived 0x01 stays.
  EXPECT_EQ(m.LiveReport()[1], 0x01);
}

// --- The handbrake record ---------------------------------------------------------------------

struct HandbrakeCase {
  int sensor;
  std::uint8_t axis;
  bool trigger;
};

class HandbrakeTest : public ::testing::TestWithParam<HandbrakeCase> {};

// Record: rest 200, trigger relative 63, end 40 -> absolute trigger 40 + 160 * 63 / 255 = 79.
TEST_P(HandbrakeTest, AxisAcrossRestToEndAndTrigger) {
  const HandbrakeCase& c = GetParam();
  FirmwareModel m;
  // Byte 0 must be 1 for the record to be used. Rest, relative trigger and end stand in bytes 2, 3
  // and 4.
  Poke(m, 0x8076, {0x01, 0x00, 200, 63, 40, 0x00, 0x00, 0x00});
  m.SetHandbrakeMode(true);
  ASSERT_NO_FATAL_FAILURE(LeverToSensor(m, c.sensor));
  // The first report still mixes in samples from before the lever moved. In the second, all four
  // come from the new position.
  m.LiveReport();
  const Report r = m.LiveReport();
  EXPECT_EQ(r[4], c.axis);
  EXPECT_EQ(r[10], c.axis) << "the older samples are on the same axis";
  EXPECT_EQ((r[1] & 0x04) != 0, c.trigger);
  EXPECT_EQ(r[1] & 0x03, 0) << "no sequential buttons in handbrake mode";
}

// The axis is (200 - sensor) * 255 / 160, rounded down and held at 0 above rest. Sensor 120 gives
// 127.5, so 127, and 79 gives 192.8, so 192. The trigger comes on at 79 itself and not yet at 80.
INSTANTIATE_TEST_SUITE_P(Positions, HandbrakeTest,
                         ::testing::Values(HandbrakeCase{215, 0, false}, HandbrakeCase{200, 0, false},
                                           HandbrakeCase{199, 1, false}, HandbrakeCase{120, 127, false},
                                           HandbrakeCase{80, 191, false}, HandbrakeCase{79, 192, true},
                                           HandbrakeCase{41, 253, true}, HandbrakeCase{40, 255, true}));

struct RawHandbrakeCase {
  const char* name;
  std::array<std::uint8_t, 8> record;
  bool calibration;
  bool handbrake;
};

class RawHandbrakeTest : public ::testing::TestWithParam<RawHandbrakeCase> {};

TEST_P(RawHandbrakeTest, ReportsTheRawSensorAndNoTrigger) {
  const RawHandbrakeCase& c = GetParam();
  FirmwareModel m;
  NonVolatileMemory nv = m.NonVolatile();
  // Offset 0x76 is address 0x8076, where the handbrake record starts.
  std::copy(c.record.begin(), c.record.end(), nv.begin() + 0x76);
  m.SetNonVolatile(nv);
  m.SetHandbrakeMode(c.handbrake);
  if (c.calibration) m.HandleOutputReport(Command({0x0A, 0x01}));
  // With a record in use, 60 would give an axis of 140 * 255 / 160 = 223 and set the trigger, so
  // raw data cannot be confused with a converted value.
  ASSERT_NO_FATAL_FAILURE(LeverToSensor(m, 60));  // below the trigger, above the end
  const Report r = m.LiveReport();
  EXPECT_EQ(r[4], 60);
  EXPECT_EQ(r[1], 0x00);
}

// The record is left unused in calibration mode, in sequential mode, when it is erased, when its
// first byte is 0, and when rest does not lie above end. The last rule also keeps the axis from
// dividing by zero or a negative span.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawHandbrakeTest,
    ::testing::Values(RawHandbrakeCase{"InCalibration", {0x01, 0, 200, 63, 40, 0, 0, 0}, true, true},
                      RawHandbrakeCase{"SequentialMode", {0x01, 0, 200, 63, 40, 0, 0, 0}, false, false},
                      RawHandbrakeCase{"Erased", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, true},
                      RawHandbrakeCase{"OlderFormat", {0x00, 0, 200, 63, 40, 0, 0, 0}, false, true},
                      RawHandbrakeCase{"RestNotAboveEnd", {0x01, 0, 40, 63, 200, 0, 0, 0}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Forced buttons ---------------------------------------------------------------------------

TEST(FirmwareModelTest, ForcedButtonStaysPressedEverywhere) {
  FirmwareModel m;
  m.ForceButton(Button::Alarm, true);
  // A release must not undo the forcing, since the two states are kept apart.
  m.SetButton(Button::Alarm, false);
  for (bool handbrake : {false, true}) {
    for (bool calibration : {false, true}) {
      m.SetHandbrakeMode(handbrake);
      // The flag becomes the argument byte, 0 or 1, so the same command both enters and leaves
      // calibration mode.
      m.HandleOutputReport(Command({0x0A, static_cast<std::uint8_t>(calibration)}));
      for (double travel : {0.0, 0.5, 1.0}) {
        m.SetLever(travel);
        // The memory is erased, so neither thresholds nor a handbrake record add bits, and exactly
        // 0x04 is expected.
        EXPECT_EQ(m.LiveReport()[1], 0x04) << handbrake << calibration << travel;
      }
    }
  }
  m.ForceButton(Button::Alarm, false);
  // The button was released earlier, so nothing holds it down once the forcing ends.
  EXPECT_EQ(m.LiveReport()[1], 0x00);
}

TEST(FirmwareModelTest, SwitchingBoardsChangesBootPidAndIntensityScale) {
  FirmwareModel m(Variant::Standard);
  // Calibration mode stays on through the switch, so the intensity checked afterwards is a
  // commanded one and not one read from memory.
  m.HandleOutputReport(Command({0x0A, 0x01}));
  m.HandleOutputReport(Command({0x08, 0x2D, 0x01, 0x43}));
  m.SetVariant(Variant::B699);
  // The low byte of the id at 0x8100 follows the board: 0x95 on the standard one and 0x99 here.
  EXPECT_EQ(m.ReadByte(0x8100), 0x99);
  EXPECT_TRUE(RawGainPercent(m.IntensityInForce()).has_value()) << "a raw value, not a table code";
  // The direct command was ignored on the standard board and must be accepted as soon as the
  // variant has changed.
  m.HandleOutputReport(Command({0x0C, 0xFE, 0xFE}));
  EXPECT_EQ(m.IntensityInForce(), 254);
}

}  // namespace
}  // namespace vunit
