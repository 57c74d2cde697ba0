#pragma once
// Checking a scanned serial number before it is written into the unit.
#include <cstdint>
#include <string>

struct SerialEntryCheck {
  bool accepted;
  std::wstring message;  // the one message for a refused text
  std::uint32_t word;    // the word to store, when accepted
};

// The text already upper-cased. The first test that fails decides the message. Characters in
// numeric places are taken by their code, not refused for not being digits.
SerialEntryCheck CheckSerialNumberText(const std::wstring& text);
