#pragma once
// UUIDv7: 48 bits of UTC milliseconds, the version and variant bits, the rest random; lowercase
// 8-4-4-4-12 text. Ordered by time, unique without coordination between benches.
#include <array>
#include <cstdint>
#include <string>

namespace record {

// From the time and 10 random bytes (the low 74 bits are taken from them).
std::string UuidV7(std::int64_t unixMs, const std::array<std::uint8_t, 10>& random);
// Now, with random bytes from getrandom.
std::string NewUuidV7(std::int64_t unixMs);
// True for lowercase 8-4-4-4-12 text with version 7 and the RFC variant.
bool IsUuidV7(const std::string& text);

}  // namespace record
