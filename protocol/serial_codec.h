#pragma once
// The serial number: 14 characters "537T" + year (2) + month (1..9, A..C) + factory letter +
// six-digit unit number, stored in the unit as one 32-bit word.
#include <cstdint>
#include <string>

namespace serial {

struct SerialFields {
  int year;     // 10..60
  int month;    // 1..12
  int factory;  // 0..25 for A..Z
  int number;   // 0..249999
};

inline constexpr std::uint32_t kLargestWord = 3977999999u;  // year 60, month C, factory Z, 249999

// The word of fields that are in range.
std::uint32_t EncodeSerialWord(const SerialFields& f);

// The text of a stored word; empty for 0 (never written). Every word the entry can produce reads
// back as entered, year 60 included; larger words wrap the year to 10..59.
std::wstring DecodeSerialWord(std::uint32_t word);

// The production code line of a flags byte, "Code: SNOK-SQTWCA-HBxx", or "Code: -" for none.
std::wstring ProductionCodeLine(std::uint8_t productionFlags);

}  // namespace serial
