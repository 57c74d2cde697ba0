#pragma once
// The file that keeps a unit's non-volatile window across restarts: exactly 256 raw bytes, the
// byte at offset i being address 0x8000 + i.
#include <string>

#include "vunit/firmware_model.h"

namespace vunit {

// Reads path into nv. A missing file is created erased (all 0xFF) and nv set to that. Returns an
// empty string on success, else why not (nv is then left as it was).
std::string LoadMemoryFile(const std::string& path, NonVolatileMemory& nv);

// Replaces path with nv: written to a temporary file beside it and renamed over it, so a reader
// never sees half a window. Empty string on success, else why not.
std::string SaveMemoryFile(const std::string& path, const NonVolatileMemory& nv);

}  // namespace vunit
