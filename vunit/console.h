#pragma once
// The text commands of the window-less unit, one per line, each answered by lines that end with
// one starting "ok" or "error". Kept apart from the program so that they can be tested in-process.
#include <string>
#include <string_view>
#include <vector>

#include "vunit/virtual_unit.h"

namespace vunit {

class Console {
 public:
  explicit Console(VirtualUnit& unit) : unit_(unit) {}

  struct Reply {
    std::vector<std::string> lines;  // empty for a blank line or a comment ("# ...")
    bool quit = false;
  };
  Reply Execute(std::string_view line);

  static const std::vector<std::string>& HelpLines();

 private:
  VirtualUnit& unit_;
};

// "plugged=yes connected=no ...": the status as one line of key=value words.
std::string StatusLine(const UnitStatus& status);

// The non-volatile window as 16 lines "8000: FF FF ... FF".
std::vector<std::string> HexDump(const NonVolatileMemory& nv);

}  // namespace vunit
