#pragma once
// The command line of hbcal-virtual-unit.
#include <string>
#include <vector>

#include "vunit/virtual_unit.h"

namespace vunit {

struct ProgramOptions {
  UnitOptions unit;
  bool window = true;        // --no-window: commands on standard input instead
  bool startPlugged = true;  // --unplugged
  bool logToStderr = false;  // --log: the unit's log lines on standard error as they come
  bool help = false;
};

struct CommandLine {
  ProgramOptions options;
  std::string error;  // empty when the arguments are good
};

// args: the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string Usage(const std::string& program);
// The OPTIONS section of the manual page (roff): every option, from the same table as Usage().
std::string ManPageOptions();

}  // namespace vunit
