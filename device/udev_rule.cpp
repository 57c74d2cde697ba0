#include "device/udev_rule.h"

#include <cstdio>
#include <fstream>

#include "app/zelvane_dlg.h"

std::vector<std::string> DefaultUdevRuleDirs() {
  return {"/etc/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
}

namespace {

// A rule line that gives access to our units, whichever way (uaccess or a group) it does it.
bool HasActiveLineForUs(std::ifstream& in) {
  char ids[80];
  std::snprintf(ids, sizeof ids, "%04x", kVendorId);
  const std::string vendor = std::string("ATTRS{idVendor}==\"") + ids + "\"";
  std::snprintf(ids, sizeof ids, "%04x", kProductId);
  const std::string product = std::string("ATTRS{idProduct}==\"") + ids + "\"";
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line.find(vendor) != std::string::npos && line.find(product) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<UdevRulePlace> FindUdevRule(const std::vector<std::string>& dirs) {
  std::vector<UdevRulePlace> places;
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + kUdevRuleFileName;
    std::ifstream in(path);
    if (!in) continue;
    places.push_back({path, HasActiveLineForUs(in)});
  }
  return places;
}
