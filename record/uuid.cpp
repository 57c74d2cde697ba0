/*
 * Builds and checks UUIDv7 text. NewUuidV7 gathers ten random bytes and hands them with the time
 * to UuidV7, which only lays out bytes and gives the same text for the same input; IsUuidV7 looks
 * at text alone.
 */
#include "record/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "record/event.h"

namespace record {

std::string UuidV7(std::int64_t unixMs, const std::array<std::uint8_t, 10>& random) {
  std::array<std::uint8_t, 16> b{};
  const auto ms = static_cast<std::uint64_t>(unixMs);
  // Highest byte first, with shifts 40, 32 down to 0, so that sorting the text sorts by time; bits
  // of unixMs above the low 48 are dropped.
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  for (std::size_t i = 0; i < 10; ++i) b[6 + i] = random[i];
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));  // variant 10
  const std::string hex = Hex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string NewUuidV7(std::int64_t unixMs) {
  std::array<std::uint8_t, 10> random{};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so got counts what is filled and
  // the loop asks for the rest.
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // No kernel source of randomness: a seeded engine still keeps two benches apart.
      static thread_local std::mt19937_64 engine{
          std::random_device{}() ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
      for (; got < random.size(); ++got) random[got] = static_cast<std::uint8_t>(engine());
    }
  }
  return UuidV7(unixMs, random);
}

bool IsUuidV7(const std::string& t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = t[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The variant's two bits leave two random ones in that digit, hence 8 to b.
  return t[14] == '7' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace record
