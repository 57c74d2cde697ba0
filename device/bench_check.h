#pragma once
// hbcal --check: everything a technician needs to see why a unit does or does not connect, as
// plain text for a report. Three collectors (the units on hidraw, the udev rule, the virtual units
// in the runtime directory) each write their section and hand back what they found; one verdict
// judges the findings. The system is read through the inputs, so that the check runs on a
// prepared tree in tests.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/udev_rule.h"
#include "platform/hid/device_directory.h"
#include "platform/hid/unit_lock.h"
#include "platform/hid/units_dir.h"

struct CheckInputs {
  std::function<platform::HidrawListing()> listHidraw;  // the same lister discovery walks
  std::vector<std::string> ruleDirs;                    // udev rule directories, in udev's order
  platform::UnitsDirPlace unitsDir;                     // where virtual units publish their sockets
  std::string userName;                                 // who runs the check
  // 0 when this user may open path read-write (a node) or connect to it (a socket); else errno.
  std::function<int(const std::string& path)> openError;
  // Who holds the lock of the unit at path (another hbcal, say); nullopt when nobody.
  std::function<std::optional<platform::UnitHolder>(const std::string& path)> holder;
};

CheckInputs SystemCheckInputs();

// What became of one of our units.
enum class UnitState { Usable, InUse, Denied, ReportsTooShort, Unopenable };
struct UnitFinding {
  std::string path;
  bool isVirtual = false;
  UnitState state = UnitState::Unopenable;
  std::string inUse;  // "in use by hbcal (pid 1234)" for InUse
};
struct CheckFindings {
  std::vector<UnitFinding> units;  // in the order discovery tries them: hidraw nodes, then virtual units
  std::vector<UdevRulePlace> rules;
};

struct CheckVerdict {
  bool usable = false;
  std::vector<std::string> lines;  // the closing lines, the last one saying what to do
};
// Pure: which unit the tool takes (the first usable one, as discovery does) and what to do.
CheckVerdict JudgeBench(const CheckFindings& found, const std::vector<std::string>& ruleDirs,
                        const std::string& userName);

// Writes the report to out; true when a unit can be used.
bool RunBenchCheck(const CheckInputs& in, std::ostream& out);
