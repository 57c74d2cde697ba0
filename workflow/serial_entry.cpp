// Serial number entry: a scanned or typed serial number is checked, written into the unit with
// its production flag, and read back.
#include "workflow/serial_entry.h"

#include <array>

#include "app/zelvane_dlg.h"
#include "protocol/memory_map.h"
#include "protocol/serial_codec.h"

namespace {
const std::wstring kReenter = L"Please verify and re-enter (re-scan) serial number.\n";

SerialEntryCheck Refuse(const wchar_t* what) { return {false, what + kReenter, 0}; }

// The value of a character in a numeric place: its distance from "0", whatever it is.
std::int64_t Digit(wchar_t c) { return static_cast<std::int64_t>(c) - L'0'; }
}  // namespace

SerialEntryCheck CheckSerialNumberText(const std::wstring& t) {
  if (t.size() < 14) return Refuse(L"Error serial number too short.\n");
  if (t.size() > 14) return Refuse(L"Error serial number too long.\n");
  if (t.compare(0, 4, L"537T") != 0) return Refuse(L"Error in serial number, it should begin with 537T.\n");

  const std::int64_t year = 10 * Digit(t[4]) + Digit(t[5]);
  const std::int64_t month = t[6] <= 0x40 ? Digit(t[6]) : static_cast<std::int64_t>(t[6]) - 55;
  const wchar_t factory = t[7];
  std::int64_t number = 0;
  for (std::size_t i = 8; i < 14; ++i) number = number * 10 + Digit(t[i]);

  if (year < 10 || year > 60) return Refuse(L"Error in serial number, year should be from 10 to 60.\n");
  if (month < 1 || month > 12) return Refuse(L"Error in serial number, month should be from 1 to C.\n");
  if (factory < L'A' || factory > L'Z') {
    return Refuse(L"Error in serial number, factory code should be from A to Z.\n");
  }
  if (number < 0 || number > 249999) {
    return Refuse(L"Error in serial number, serial number xxxxxx should be from 0 to 249999.\n");
  }
  const std::uint32_t word = serial::EncodeSerialWord(
      {static_cast<int>(year), static_cast<int>(month), factory - L'A', static_cast<int>(number)});
  // The word 0 is what a unit without a serial number holds: it would read back as none.
  if (word == 0) return Refuse(L"Error in serial number, 537T101A000000 would read back as no serial number.\n");
  return {true, L"", word};
}

bool CZelvaneDlg::ValidateSerialNumber(const std::wstring& text) {
  const SerialEntryCheck check = CheckSerialNumberText(text);
  if (!check.accepted) {
    MessageBox(check.message, kWindowTitle, platform::MB_OK | platform::MB_ICONERROR);
    return false;
  }
  const std::array<std::uint8_t, 4> bytes{
      static_cast<std::uint8_t>(check.word), static_cast<std::uint8_t>(check.word >> 8),
      static_cast<std::uint8_t>(check.word >> 16), static_cast<std::uint8_t>(check.word >> 24)};
  WriteMemory(memmap::kSerialNumber, static_cast<int>(bytes.size()), bytes);
  WriteProductionFlags(m_byProductionFlags | flags::kSerialWritten);
  RecordSerialWritten(text, bytes);
  SetTimer(kTimerSerialReadBack, 500);
  return true;
}

void CZelvaneDlg::OnSerialReadBackTimer() {
  KillTimer(kTimerSerialReadBack);
  ReadSerialNumber();
  SetTimer(kTimerSerialTimeout, 3000);  // a serial number reply stops it
}
