#pragma once
// Stored states for the training bench: named images of the non-volatile window (a unit fresh from
// the line, one that carries its serial number, one calibrated, ...) and raw pokes of single
// bytes, so that a trainer can put a unit into any state the tool has to cope with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vunit/firmware_model.h"

namespace vunit {

struct MemoryPreset {
  const char* name;
  const char* description;
};
// In the order a unit goes through them on the line.
const std::vector<MemoryPreset>& MemoryPresets();
std::string PresetNameList();  // "erased, serial, ..."

// The image called `name` for a board of `variant` (the intensity codes live at the board's own
// addresses); nullopt for a name that is not a preset. Bytes a preset does not set are erased.
std::optional<NonVolatileMemory> PresetMemory(std::string_view name, Variant variant);

// Bytes to put into the window from `address` on.
struct MemoryPoke {
  std::uint16_t address = kNonVolatileBase;
  std::vector<std::uint8_t> bytes;
  bool operator==(const MemoryPoke&) const = default;
};

// "8007 49" / "0x8076 01 00 C8": an address in the window and 1 or more bytes, all hex, that
// stay inside the window. Empty on success, else why not.
std::string ParsePoke(const std::vector<std::string>& words, MemoryPoke& poke);

// True when the poke lies inside the window.
bool PokeFits(const MemoryPoke& poke);
void ApplyPoke(const MemoryPoke& poke, NonVolatileMemory& nv);  // only a poke that fits

}  // namespace vunit
