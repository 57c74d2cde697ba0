/*
 * Checks that paths convert from UTF-8 to wide strings and back without loss, malformed bytes
 * included. A byte that cannot be decoded becomes 0xDC00 plus its value, so 0xFF turns into
 * 0xDCFF.
 */
#include "platform/hid/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::hid_internal::FromUtf8;
using platform::hid_internal::ToUtf8;

struct Case {
  std::string name;
  std::string utf8;
  std::wstring wide;
};

TEST(Utf8, PathsConvertAndSurviveTheRoundTrip) {
  // The overlong C0 AF must stay two escaped bytes and not decode to a slash, which would add a
  // path separator.
  const std::vector<Case> cases = {
      {"ascii", "/dev/hidraw3", L"/dev/hidraw3"},
      {"two-byte", "/home/J\xC3\xBCrgen", L"/home/J\u00FCrgen"},
      {"three-byte", "/run/\xE2\x82\xAC", L"/run/\u20AC"},
      {"four-byte", "/tmp/\xF0\x9F\x8E\xAE", L"/tmp/\U0001F3AE"},
      {"stray byte",
       "/tmp/a\xFF"
       "b",
       std::wstring(L"/tmp/a") + wchar_t(0xDCFF) + L"b"},
      {"truncated sequence", "x\xC3", std::wstring(L"x") + wchar_t(0xDCC3)},
      {"overlong slash", "\xC0\xAF", std::wstring() + wchar_t(0xDCC0) + wchar_t(0xDCAF)},
      {"encoded surrogate", "\xED\xA0\x80", std::wstring() + wchar_t(0xDCED) + wchar_t(0xDCA0) + wchar_t(0xDC80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromUtf8(c.utf8), c.wide);
    EXPECT_EQ(ToUtf8(c.wide), c.utf8);
  }
}

}  // namespace
