#pragma once
// hbcal --check: everything a technician needs to see why a unit does or does not connect, as
// plain text for a report. Reads the system through the roots it is given, so that it can be run
// on a prepared directory tree.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct CheckInputs {
  std::string sysClassHidraw;          // /sys/class/hidraw: one entry per hidraw node
  std::string devDir;                  // /dev: where the nodes are
  std::vector<std::string> ruleDirs;   // udev rule directories, in udev's order of precedence
  std::string unitsDir;                // where virtual units publish their sockets
  std::string userName;                // who runs the check
  // 0 when this user may open path read-write (a node) or connect to it (a socket); else errno.
  std::function<int(const std::string& path)> openError;
};

CheckInputs SystemCheckInputs();

// Writes the report to out; true when a unit can be used.
bool RunBenchCheck(const CheckInputs& in, std::ostream& out);
