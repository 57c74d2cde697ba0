#pragma once
// The address of a Unix domain socket at a path, for the tool's side and the virtual unit's alike.
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace platform {

// nullopt when the path does not fit in sun_path with its terminating NUL (or is empty).
std::optional<sockaddr_un> UnixSocketAddress(std::string_view path);

}  // namespace platform
