#pragma once
// The udev rule that lets the operator at the bench open a unit's hidraw node, and where it may
// be installed.
#include <string>
#include <vector>

inline constexpr const char* kUdevRuleFileName = "70-hbcal.rules";
// This build's rule, as it is installed (generated from the vendor id the tool looks for).
extern const char* const kUdevRuleText;

// The rule directories that udev reads and an installation of hbcal may use, in udev's order of
// precedence: of two files with the same name, udev reads only the one in the earlier directory.
std::vector<std::string> DefaultUdevRuleDirs();

struct UdevRulePlace {
  std::string path;   // the rule file
  bool ours = false;  // it has a line, not commented out, for this build's vendor and product id
  std::string group;  // the group that line gives access to (GROUP="..."); empty: the user at the seat
};

// The copies of our rule file in dirs, in the order of dirs.
std::vector<UdevRulePlace> FindUdevRule(const std::vector<std::string>& dirs);

// What reloads the rules and applies them again to the hidraw nodes already there.
inline constexpr const char* kUdevReloadCommand =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --action=add --subsystem-match=hidraw";
