#include "app/command_line.h"

#include "device/bench_check.h"
#include "app/zelvane_dlg.h"
#include "device/udev_rule.h"
#include "platform/hid/units_dir.h"
#include "workflow/step_layout.h"

namespace {

constexpr const char* kUsage =
    "Usage: hbcal [OPTION]\n"
    "Calibrates and tests handbrake / sequential shifter units at a production bench.\n"
    "Without an option, opens the tool's window.\n"
    "\n"
    "  --check            tell why a unit does or does not connect, as text for a report;\n"
    "                     exit status 0 when a unit can be used, 1 when none can\n"
    "  --print-udev-rule  print the udev rule that lets the operator open the unit\n"
    "  --version          print the version and how this hbcal was built\n"
    "  --help             print this help\n";

void PrintVersion(const BuildInfo& build, std::ostream& out) {
  out << "hbcal " << HBCAL_VERSION << "\n"
      << "vendor id 0x" << platform::HexId(kVendorId) << ", product id 0x" << platform::HexId(kProductId) << "\n"
      << "step layout: " << StepLayoutName(kStepLayoutInForce) << "\n"
      << "window system: " << build.windowSystem << "\n";
}

}  // namespace

std::optional<int> RunCommandLine(const std::vector<std::string>& args, const BuildInfo& build, std::ostream& out,
                                  std::ostream& err) {
  if (args.empty() || !args.front().starts_with("--")) return std::nullopt;
  const std::string& option = args.front();
  if (args.size() > 1) {
    err << "hbcal: " << option << " takes no arguments\n" << kUsage;
    return 2;
  }
  if (option == "--help") {
    out << kUsage;
    return 0;
  }
  if (option == "--version") {
    PrintVersion(build, out);
    return 0;
  }
  if (option == "--print-udev-rule") {
    out << kUdevRuleText;
    return 0;
  }
  if (option == "--check") return RunBenchCheck(SystemCheckInputs(), out) ? 0 : 1;
  err << "hbcal: unknown option " << option << "\n" << kUsage;
  return 2;
}
