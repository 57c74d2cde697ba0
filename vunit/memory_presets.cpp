/*
 * Builds images of the non-volatile window by laying constant byte runs over an erased one, and
 * turns text into pokes that change such an image. The images are layered: the serial number goes
 * on first, then a calibration or an older record. A poke is checked against the window's bounds
 * when it is parsed and again when it is applied, so one built without the parser meets the same
 * rule.
 */
#include "vunit/memory_presets.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace vunit {

namespace {

// The serial number 537T117B012345 and its production flags.
constexpr std::uint16_t kSerialWord = 0x8003;
constexpr std::uint16_t kProductionFlags = 0x8007;
// The four bytes fill 0x8003 to 0x8006, right up to the flags at 0x8007: 0x06FD4809 is 117262345.
constexpr std::uint8_t kSerialBytes[] = {0x09, 0x48, 0xFD, 0x06};  // 117262345, little-endian
constexpr std::uint8_t kFlagSerialOk = 0x01;
constexpr std::uint8_t kFlagsCalibrated = 0x49;  // serial OK, both saved ("TW"), both tested
// 0x49 with two more bits: 0x49 | 0x12 = 0x5B.
constexpr std::uint8_t kFlagsUntested = 0x5B;    // ... and both "CA" still set

// The markers the tool writes beside the intensity codes when it saves a calibration.
constexpr std::uint16_t kSequentialMarker = 0x8069;
constexpr std::uint16_t kHandbrakeMarker = 0x8071;
constexpr std::uint8_t kMarker = 0x3F;

constexpr std::uint8_t kIntensityStandard = 0x09;  // table code, 100 %
constexpr std::uint8_t kIntensityB699 = 0x2C;      // raw, 99 %

// Rest 200, trigger 63/255 of the way from end to rest, end 40.
constexpr std::uint8_t kRecord[] = {0x01, 0x00, 0xC8, 0x3F, 0x28, 0x00, 0x00, 0x00};
// The older layout (format 0x00) the tool recognises and rewrites: rest 212, byte 7 = 200, end 30.
constexpr std::uint8_t kOlderRecord[] = {0x00, 0x00, 0xD4, 0xC8, 0x1E, 0x00, 0x00, 0x00};
constexpr std::uint8_t kUpThreshold = 0xB4;
constexpr std::uint8_t kDownThreshold = 0x4B;

// The address becomes an offset, so 0x8007 lands at index 7. The caller must pass an address from
// which all the bytes stay inside the window.
void Put(NonVolatileMemory& nv, std::uint16_t address, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), nv.begin() + (address - kNonVolatileBase));
}

template <std::size_t N>
void Put(NonVolatileMemory& nv, std::uint16_t address, const std::uint8_t (&bytes)[N]) {
  std::copy(std::begin(bytes), std::end(bytes), nv.begin() + (address - kNonVolatileBase));
}

NonVolatileMemory WithSerial() {
  NonVolatileMemory nv = ErasedNonVolatile();
  Put(nv, kSerialWord, kSerialBytes);
  Put(nv, kProductionFlags, {kFlagSerialOk});
  return nv;
}

NonVolatileMemory Calibrated(Variant variant, std::uint8_t flags) {
  NonVolatileMemory nv = WithSerial();
  const bool b699 = variant == Variant::B699;
  // The board decides both the code and where it goes; the two intensities get the same value.
  const std::uint8_t intensity = b699 ? kIntensityB699 : kIntensityStandard;
  Put(nv, b699 ? addr::kSequentialIntensityB699 : addr::kSequentialIntensity, {intensity});
  Put(nv, b699 ? addr::kHandbrakeIntensityB699 : addr::kHandbrakeIntensity, {intensity});
  Put(nv, kSequentialMarker, {kMarker});
  Put(nv, kHandbrakeMarker, {kMarker});
  Put(nv, addr::kHandbrakeRecord, kRecord);
  // Written as one run: the down threshold sits at the address after the up threshold.
  Put(nv, addr::kUpThreshold, {kUpThreshold, kDownThreshold});
  // Replaces the flags 0x01 that WithSerial wrote, so it has to come after that call.
  Put(nv, kProductionFlags, {flags});
  return nv;
}

bool ParseHex(std::string_view text, unsigned max, unsigned& value) {
  // from_chars takes no 0x prefix, so it is cut off here. A bare "0x" is too short to be cut and
  // fails below, where parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text has to be used up: "4G" stops at the G and fails. As a byte, "1FF" fails too,
  // being 511 and over the limit of 255.
  return ec == std::errc() && ptr == text.data() + text.size() && value <= max;
}

}  // namespace

const std::vector<MemoryPreset>& MemoryPresets() {
  // These names have to match the ones PresetMemory compares with.
  static const std::vector<MemoryPreset> kPresets = {
      {"erased", "fresh from the line: every byte erased (0xFF)"},
      {"serial", "serial number 537T117B012345, flags SN OK, no calibration"},
      {"calibrated", "serial number and both calibrations, saved and tested (flags 0x49)"},
      {"untested", "as calibrated, but neither test passed yet (flags 0x5B)"},
      {"older-record", "serial number and a handbrake record in the older layout"},
  };
  return kPresets;
}

std::string PresetNameList() {
  std::string names;
  for (const MemoryPreset& p : MemoryPresets()) names += (names.empty() ? "" : ", ") + std::string(p.name);
  return names;
}

// The variant matters only to the two calibrated images; the others are the same for each board.
std::optional<NonVolatileMemory> PresetMemory(std::string_view name, Variant variant) {
  if (name == "erased") return ErasedNonVolatile();
  if (name == "serial") return WithSerial();
  if (name == "calibrated") return Calibrated(variant, kFlagsCalibrated);
  if (name == "untested") return Calibrated(variant, kFlagsUntested);
  if (name == "older-record") {
    NonVolatileMemory nv = WithSerial();
    Put(nv, addr::kHandbrakeRecord, kOlderRecord);
    return nv;
  }
  return std::nullopt;
}

std::string ParsePoke(const std::vector<std::string>& words, MemoryPoke& poke) {
  if (words.size() < 2) return "an address and at least one byte";
  MemoryPoke p;
  unsigned address = 0;
  if (!ParseHex(words[0], 0xFFFF, address) || address < kNonVolatileBase ||
      address >= kNonVolatileBase + kNonVolatileSize)
    return "address \"" + words[0] + "\": 8000 to 80FF";
  p.address = static_cast<std::uint16_t>(address);
  for (std::size_t i = 1; i < words.size(); ++i) {
    unsigned byte = 0;
    if (!ParseHex(words[i], 0xFF, byte)) return "byte \"" + words[i] + "\": 00 to FF";
    p.bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  // 80FF with two bytes would end at 255 + 2 = 257, past the window's 256.
  if (!PokeFits(p)) return "the bytes run past 80FF";
  // Set only now, so a failed parse leaves the caller's poke as it was.
  poke = std::move(p);
  return {};
}

bool PokeFits(const MemoryPoke& poke) {
  // The lower bound is tested first so that the subtraction cannot go below zero. A poke without
  // bytes does not fit either.
  return poke.address >= kNonVolatileBase && !poke.bytes.empty() &&
         poke.address - kNonVolatileBase + poke.bytes.size() <= kNonVolatileSize;
}

void ApplyPoke(const MemoryPoke& poke, NonVolatileMemory& nv) {
  if (!PokeFits(poke)) return;
  std::copy(poke.bytes.begin(), poke.bytes.end(), nv.begin() + (poke.address - kNonVolatileBase));
}

}  // namespace vunit
