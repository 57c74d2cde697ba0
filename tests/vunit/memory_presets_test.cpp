// The stored states of the training bench and the raw poke.
#include "vunit/memory_presets.h"

#include <gtest/gtest.h>

#include <map>

#include "test_support.h"

namespace vunit {
namespace {

using test::Command;

using Bytes = std::map<std::uint16_t, std::vector<std::uint8_t>>;  // address -> bytes from there

// Expected images start fully erased, so comparing whole memories also catches a byte written
// where none belongs.
NonVolatileMemory ErasedWith(const Bytes& bytes) {
  NonVolatileMemory nv = ErasedNonVolatile();
  for (const auto& [address, run] : bytes)
    for (std::size_t i = 0; i < run.size(); ++i) nv.at(address - kNonVolatileBase + i) = run[i];
  return nv;
}

const Bytes kSerial = {{0x8003, {0x09, 0x48, 0xFD, 0x06, 0x01}}};

// Only the byte at 0x8007, the flags, separates "calibrated" (0x49) from "untested" (0x5B). In the
// run from 0x8076, 0xC8 at 0x8078 is the rest position 200, 0x28 at 0x807A the end 40, and 0xB4 at
// 0x807E the up threshold that the model test below relies on.
Bytes CalibratedBytes(Variant v, std::uint8_t flags) {
  Bytes b = {{0x8003, {0x09, 0x48, 0xFD, 0x06, flags}},
             {0x8069, {0x3F}},
             {0x8071, {0x3F}},
             {0x8076, {0x01, 0x00, 0xC8, 0x3F, 0x28, 0x00, 0x00, 0x00, 0xB4, 0x4B}}};
  // The variants keep the intensity at different addresses. The comma joins both assignments of
  // the else branch into one statement, so the standard board gets 0x806A and 0x8074 together.
  if (v == Variant::B699) b[0x8067] = {0x2C, 0x2C};
  else b[0x806A] = {0x09}, b[0x8074] = {0x09};
  return b;
}

struct PresetCase {
  const char* name;
  Variant variant;
  Bytes bytes;  // every other byte erased
};

class PresetImageTest : public ::testing::TestWithParam<PresetCase> {};

TEST_P(PresetImageTest, HoldsExactlyItsBytes) {
  const PresetCase& c = GetParam();
  const std::optional<NonVolatileMemory> nv = PresetMemory(c.name, c.variant);
  ASSERT_TRUE(nv.has_value());
  EXPECT_EQ(*nv, ErasedWith(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Presets, PresetImageTest,
    ::testing::Values(PresetCase{"erased", Variant::Standard, {}}, PresetCase{"serial", Variant::B699, kSerial},
                      PresetCase{"calibrated", Variant::Standard, CalibratedBytes(Variant::Standard, 0x49)},
                      PresetCase{"calibrated", Variant::B699, CalibratedBytes(Variant::B699, 0x49)},
                      PresetCase{"untested", Variant::Standard, CalibratedBytes(Variant::Standard, 0x5B)},
                      PresetCase{"untested", Variant::B699, CalibratedBytes(Variant::B699, 0x5B)},
                      PresetCase{"older-record",
                                 Variant::Standard,
                                 {{0x8003, {0x09, 0x48, 0xFD, 0x06, 0x01}},
                                  {0x8076, {0x00, 0x00, 0xD4, 0xC8, 0x1E, 0x00, 0x00, 0x00}}}}),
    [](const auto& info) {
      // The variant keeps the names unique, as "calibrated" and "untested" each occur twice.
      // GoogleTest accepts only letters, digits and underscores here, so the dash of
      // "older-record" has to go.
      std::string n = std::string(info.param.name) + "_" + VariantName(info.param.variant);
      for (char& ch : n) ch = ch == '-' ? '_' : ch;
      return n;
    });

// Lookup is exact: a capital letter or an empty name yields no image.
TEST(MemoryPresetTest, EveryListedNameLoadsAndOthersDoNot) {
  for (const MemoryPreset& p : MemoryPresets()) EXPECT_TRUE(PresetMemory(p.name, Variant::Standard)) << p.name;
  EXPECT_FALSE(PresetMemory("Calibrated", Variant::Standard));
  EXPECT_FALSE(PresetMemory("", Variant::Standard));
}

// The calibrated image drives the firmware as a calibrated unit: the handbrake axis and the
// sequential thresholds apply, and the intensity sits where the board looks for it.
TEST(MemoryPresetTest, CalibratedImageCalibratesTheModel) {
  for (Variant v : {Variant::Standard, Variant::B699}) {
    FirmwareModel m(v);
    m.SetNonVolatile(*PresetMemory("calibrated", v));
    m.SetHandbrakeMode(true);
    // TravelForSensor turns a wanted sensor value into a lever travel, so the test can speak in
    // the units of the stored calibration. The sensor value falls as the lever is pulled, from 200
    // at rest to 40 at the end.
    m.SetLever(m.TravelForSensor(200));
    EXPECT_EQ(m.ReportedLever(), 0) << "rest reads 0";
    m.SetLever(m.TravelForSensor(60));
    // Checks that the travel really lands on 60, since the next expectation is worked out from
    // that value.
    ASSERT_EQ(m.Sensor(), 60);
    // 140 * 255 / 160 is 223 after integer division.
    EXPECT_EQ(m.ReportedLever(), (200 - 60) * 255 / (200 - 40)) << "rest 200, end 40";
    EXPECT_EQ(m.ButtonBits(), 0x04) << "past the trigger";
    m.SetHandbrakeMode(false);
    // The threshold itself already counts: a sensor value equal to the stored 0xB4 presses the
    // button.
    m.SetLever(m.TravelForSensor(0xB4));
    EXPECT_EQ(m.ButtonBits(), 0x01) << "at the up threshold";

    const std::uint16_t seq = v == Variant::B699 ? 0x8068 : 0x806A;
    // The command carries the address low byte first, and the byte read comes back at index 4 of
    // the reply. 0x8068 is the second of the two 0x2C bytes in the B699 image.
    const auto reply = m.HandleOutputReport(Command({0x04, static_cast<std::uint8_t>(seq & 0xFF), 0x80}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[4], v == Variant::B699 ? 0x2C : 0x09) << VariantName(v);
  }
}

// The older record must be one that passes the tool's recognition: derived from end and byte 7,
// the midpoint comes within 3 of the stored rest position.
TEST(MemoryPresetTest, OlderRecordIsARecognisableOne) {
  const NonVolatileMemory nv = *PresetMemory("older-record", Variant::Standard);
  const int rest = nv[0x78], byte7 = nv[0x79], end = nv[0x7A];
  ASSERT_EQ(nv[0x76], 0x00) << "the older layout";
  ASSERT_TRUE(rest != 0 && byte7 != 0 && end != 0);
  // With rest 212, byte 7 200 and end 30: base is 28, span 172 * 8 / 7 = 196, top 224, and mid the
  // larger of 200 and 212. That equals the stored rest, so the difference is 0. The divisions
  // truncate, so their order matters.
  const int base = end - 2;
  const int span = (byte7 - base) * 8 / 7;
  const int top = span + base;
  const int mid = std::max(top - 24, (top + byte7) / 2);
  EXPECT_LT(std::abs(mid - rest), 3);
}

TEST(MemoryPresetTest, SerialWordIsTheDocumentedNumber) {
  const NonVolatileMemory nv = *PresetMemory("serial", Variant::Standard);
  // The word is stored low byte first: 09 48 FD 06 reads as 0x06FD4809, or 117262345. The top byte
  // is widened before its shift because a value of 0x80 or more would not fit a signed int when
  // moved up by 24 bits.
  const std::uint32_t word = nv[3] | nv[4] << 8 | nv[5] << 16 | static_cast<std::uint32_t>(nv[6]) << 24;
  // 537T 11 7 B 012345: ((year - 10) * 12 + month - 1) * 26 + factory, times 250000, plus the unit.
  EXPECT_EQ(word, ((1u * 12 + 6) * 26 + 1) * 250000 + 12345);
}

struct PokeCase {
  std::vector<std::string> words;
  std::optional<MemoryPoke> poke;  // nullopt: refused
};

class ParsePokeTest : public ::testing::TestWithParam<PokeCase> {};

TEST_P(ParsePokeTest, ParsesOrRefuses) {
  const PokeCase& c = GetParam();
  // Starts from a recognisable poke, so a refusal that cleared or half filled the output would
  // show. ParsePoke reports success as an empty string and a refusal as a reason.
  MemoryPoke poke{0x8042, {0x42}};
  const std::string why = ParsePoke(c.words, poke);
  if (c.poke) {
    EXPECT_EQ(why, "");
    EXPECT_EQ(poke, *c.poke);
  } else {
    EXPECT_NE(why, "");
    EXPECT_EQ(poke, (MemoryPoke{0x8042, {0x42}})) << "left as it was";
  }
}

// Addresses and values are hexadecimal, with or without 0x and in either case. A poke must lie
// wholly within 0x8000 to 0x80FF: eight bytes from 80F8 end exactly on 80FF, while the same eight
// from 80F9 would need 8100 and are refused. An address without data, a value above FF and a bare
// "0x" are refused too.
INSTANTIATE_TEST_SUITE_P(
    Words, ParsePokeTest,
    ::testing::Values(PokeCase{{"8007", "49"}, MemoryPoke{0x8007, {0x49}}},
                      PokeCase{{"0x8076", "01", "0", "c8"}, MemoryPoke{0x8076, {0x01, 0x00, 0xC8}}},
                      PokeCase{{"80FF", "0xff"}, MemoryPoke{0x80FF, {0xFF}}},
                      PokeCase{{"80F8", "1", "2", "3", "4", "5", "6", "7", "8"},
                               MemoryPoke{0x80F8, {1, 2, 3, 4, 5, 6, 7, 8}}},
                      PokeCase{{"80F9", "1", "2", "3", "4", "5", "6", "7", "8"}, std::nullopt},
                      PokeCase{{"80FF", "00", "00"}, std::nullopt}, PokeCase{{"7FFF", "00"}, std::nullopt},
                      PokeCase{{"8100", "00"}, std::nullopt}, PokeCase{{"8007"}, std::nullopt},
                      PokeCase{{"8007", "100"}, std::nullopt}, PokeCase{{"8007", "4G"}, std::nullopt},
                      PokeCase{{"8007", "-1"}, std::nullopt}, PokeCase{{"0x", "00"}, std::nullopt},
                      PokeCase{{}, std::nullopt}));

// A poke that does not fit is dropped whole. The one at 0x80FF has room for its first byte, yet
// the 0x02 written there before must survive; the one at 0x7FFF starts below the memory.
TEST(MemoryPokeTest, ApplyWritesOnlyAPokeThatFits) {
  NonVolatileMemory nv = ErasedNonVolatile();
  ApplyPoke({0x80FE, {0x01, 0x02}}, nv);
  ApplyPoke({0x80FF, {0x03, 0x04}}, nv);
  ApplyPoke({0x7FFF, {0x05}}, nv);
  EXPECT_EQ(nv, ErasedWith({{0x80FE, {0x01, 0x02}}}));
}

}  // namespace
}  // namespace vunit
