/*
 * Builds the AF_UNIX address for a path, refusing one that leaves no room in sun_path for the
 * final NUL.
 */
#include "platform/hid/unix_address.h"

#include <sys/socket.h>

#include <cstring>

namespace platform {

std::optional<sockaddr_un> UnixSocketAddress(std::string_view path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());  // the rest stays zero: NUL-terminated
  return addr;
}

}  // namespace platform
