#pragma once
// Wide text as the tool keeps it and UTF-8 as the system hands out paths and messages. File names
// need not be valid UTF-8: each stray byte becomes one code point of U+DC80..U+DCFF and turns back
// into the same byte, so every path survives the round trip.
#include <string>

namespace platform::hid_internal {

std::wstring FromUtf8(const std::string& text);
std::string ToUtf8(const std::wstring& text);

}  // namespace platform::hid_internal
