#pragma once
// The command line: diagnostics for the bench technician. Without arguments the tool opens its
// window as it always has.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "record/config.h"

struct BuildInfo {
  std::string windowSystem;  // the window toolkit and its version, "Qt 6.4.2"
};

// Runs what args (argv without the program name) ask for and returns the exit status; nullopt
// when the window is to open. Options the tool does not know are left to the window system when
// they do not start with "--". The production record's options may come with any of them; they
// are put into *recordOptions when it is given.
std::optional<int> RunCommandLine(std::vector<std::string> args, const BuildInfo& build, std::ostream& out,
                                  std::ostream& err, record::RecordOptions* recordOptions = nullptr);
