#include "device/udev_rule.h"

#include <fstream>

#include "app/zelvane_dlg.h"
#include "platform/hid/units_dir.h"

std::vector<std::string> DefaultUdevRuleDirs() {
  return {"/etc/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
}

namespace {

// The value of key="..." in a rule line; empty when the line has none.
std::string Assigned(const std::string& line, const std::string& key) {
  const std::string lead = key + "=\"";
  const auto at = line.find(lead);
  if (at == std::string::npos) return {};
  const auto start = at + lead.size();
  const auto end = line.find('"', start);
  return end == std::string::npos ? std::string() : line.substr(start, end - start);
}

// Whether a rule line gives access to our units, and to whom (uaccess or a group).
UdevRulePlace ReadRule(const std::string& path, std::ifstream& in) {
  const std::string vendor = "ATTRS{idVendor}==\"" + platform::HexId(kVendorId) + "\"";
  const std::string product = "ATTRS{idProduct}==\"" + platform::HexId(kProductId) + "\"";
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line.find(vendor) != std::string::npos && line.find(product) != std::string::npos)
      return {path, true, Assigned(line, "GROUP")};
  }
  return {path, false, {}};
}

}  // namespace

std::vector<UdevRulePlace> FindUdevRule(const std::vector<std::string>& dirs) {
  std::vector<UdevRulePlace> places;
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + kUdevRuleFileName;
    std::ifstream in(path);
    if (!in) continue;
    places.push_back(ReadRule(path, in));
  }
  return places;
}
