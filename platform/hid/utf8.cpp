/*
 * Converts between UTF-8 and wide text holding one code point per wchar_t, without losing bytes
 * that are not valid UTF-8. FromUtf8 turns each such byte into kEscapeBase plus its value, and
 * ToUtf8 turns that range back into bytes. The range lies among the surrogates, which FromUtf8
 * refuses as decoded values, so an escape cannot be mistaken for real text.
 */
#include "platform/hid/utf8.h"

#include <cstdint>

namespace platform::hid_internal {

namespace {
constexpr char32_t kEscapeBase = 0xDC00;  // + a byte of 0x80..0xFF
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    std::size_t extra;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
      extra = 0;
      cp = lead;
      min = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1Fu;
      min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0Fu;
      min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07u;
      min = 0x10000;
    } else {
      out.push_back(static_cast<wchar_t>(kEscapeBase + lead));
      ++i;
      continue;
    }
    // The count includes the lead, hence the strict comparison; it also keeps byte(i + k) within
    // the text.
    bool ok = text.size() - i > extra;  // the whole sequence is there
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      const std::uint8_t b = byte(i + k);
      if ((b & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8: keep their bytes instead.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Only the lead is escaped and decoding resumes at the very next byte, so C3 41 becomes
      // U+DCC3 and then "A".
      out.push_back(static_cast<wchar_t>(kEscapeBase + lead));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += 1 + extra;
  }
  return out;
}

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    const auto cp = static_cast<char32_t>(wc);
    // Tested before the surrogate branch, which would write "?" for these values; U+DCC3 becomes
    // the byte C3 again.
    if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(cp - kEscapeBase));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        out.push_back('?');
        continue;
      }  // no byte to give back
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace platform::hid_internal
