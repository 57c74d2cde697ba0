#pragma once
// The directory where virtual units publish their sockets.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A USB id written in hex digits of either case, without prefix or sign, as unit names, instance
// keys, the kernel and the command line write them; nullopt when it is no such id.
std::optional<std::uint16_t> ParseHexId(std::string_view digits);

// A USB id as unit names, instance keys, udev rules and reports write it: four lower-case hex
// digits, "b695".
std::string HexId(std::uint16_t id);

struct UnitsDirPlace {
  std::string dir;
  std::string reason;  // why there, as --check tells it
};
// Where the tool, --check and the virtual unit all look: $XDG_RUNTIME_DIR/hbcal/units; without
// XDG_RUNTIME_DIR (a shell from su or a plain ssh), the user's runtime directory the session
// would have named, /run/user/<uid>, when isOwnDirectory says it is theirs; else
// /tmp/hbcal-<uid>/units.
UnitsDirPlace ChooseUnitsDir(const char* xdgRuntimeDir, unsigned uid,
                             const std::function<bool(const std::string&)>& isOwnDirectory);
UnitsDirPlace DefaultUnitsPlace();  // for this process
std::string DefaultUnitsDir();

// Creates dir (and its parents that are missing) with mode 0700 when missing. Returns an empty
// string when dir is usable: a directory owned by this user with no access for group or others;
// otherwise why not.
std::string PrepareUnitsDir(const std::string& dir);
std::string CheckUnitsDir(const std::string& dir);  // the same test, without creating

struct UnitSocketName {
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::string label;
};
// "VVVV-PPPP-LABEL.sock": lower-case hex ids, label of 1 to 32 of A-Za-z0-9_-.
std::optional<UnitSocketName> ParseUnitSocketName(const std::string& fileName);
std::string UnitSocketFileName(const UnitSocketName& name);

}  // namespace platform
