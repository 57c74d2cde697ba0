/*
 * Packs a serial number's fields into one 32-bit word and unpacks it as text, and spells out the
 * production flags as a code line. The word is a mixed-radix number with the unit number lowest,
 * then factory, month and year, so decoding peels them off in that order with remainders and
 * divisions.
 */
#include "protocol/serial_codec.h"

#include "platform/cdialogex.h"
#include "protocol/memory_map.h"

namespace serial {

namespace {
constexpr std::uint32_t kUnitsPerFactory = 250000;
constexpr std::uint32_t kFactories = 26;
constexpr std::uint32_t kMonths = 12;

// One group of the code line: the codes of its set bits in the order OK, TW, CA; "xx" for none.
std::wstring GroupCode(std::uint8_t f, std::uint8_t ok, std::uint8_t tw, std::uint8_t ca) {
  std::wstring code;
  if (f & ok) code += L"OK";
  if (f & tw) code += L"TW";
  if (f & ca) code += L"CA";
  return code.empty() ? L"xx" : code;
}
}  // namespace

std::uint32_t EncodeSerialWord(const SerialFields& f) {
  // Year 24, month 3, factory 1, number 123: the period is 14 * 12 + 2 = 170, and (170 * 26 + 1) *
  // 250000 + 123 = 1105250123, which decodes to 537T243B000123. The fields must be in range, as
  // one too large would carry into the next.
  const std::uint32_t period = static_cast<std::uint32_t>((f.year - 10) * 12 + (f.month - 1));
  return (period * kFactories + static_cast<std::uint32_t>(f.factory)) * kUnitsPerFactory +
         static_cast<std::uint32_t>(f.number);
}

std::wstring DecodeSerialWord(std::uint32_t word) {
  if (word == 0) return L"";
  const std::uint32_t number = word % kUnitsPerFactory;
  const std::uint32_t q = word / kUnitsPerFactory;
  const auto factory = static_cast<wchar_t>(L'A' + q % kFactories);
  const std::uint32_t m = (q / kFactories) % kMonths;
  const auto month = static_cast<wchar_t>(m < 9 ? L'1' + m : L'A' + (m - 9));
  std::uint32_t yearIndex = q / (kFactories * kMonths);
  // The first such word, 3978000000, has year index 51, which wraps to 1 and prints as 11; this
  // keeps the year at two digits.
  if (word > kLargestWord) yearIndex %= 50;  // only words the entry never produces
  return platform::FormatW(L"537T%.2d%lc%lc%.6d", static_cast<int>(yearIndex + 10), month, factory,
                           static_cast<int>(number));
}

std::wstring ProductionCodeLine(std::uint8_t f) {
  using namespace flags;
  if (f == 0 || (f & kErased)) return L"Code: -";  // erased memory reads 0xFF
  return std::wstring(L"Code: SN") + ((f & kSerialWritten) ? L"OK" : L"xx") + L"-SQ" +
         GroupCode(f, kSequentialOk, kSequentialSaved, kSequentialUntested) + L"-HB" +
         GroupCode(f, kHandbrakeOk, kHandbrakeSaved, kHandbrakeUntested);
}

}  // namespace serial
