/*
 * Decides from the arguments whether hbcal prints something and exits or goes on to open its
 * window. RunCommandLine first takes out the record options, then looks at the first argument
 * left: a known option is carried out and gives an exit status, while nullopt tells the caller to
 * go on. Exit status 2 stands for a wrong command line, with the reason and the usage text on err.
 */
#include "app/command_line.h"

#include "app/record_setup.h"
#include "device/bench_check.h"
#include "app/zelvane_dlg.h"
#include "device/udev_rule.h"
#include "platform/hid/units_dir.h"
#include "record/clock.h"
#include "workflow/step_layout.h"

namespace {

// Written by hand beside the option tests in RunCommandLine, so a new option or a changed exit
// status has to be entered in both places.
constexpr const char* kUsage =
    "Usage: hbcal [OPTION]\n"
    "Calibrates and tests handbrake / sequential shifter units at a production bench.\n"
    "Without an option, opens the tool's window.\n"
    "\n"
    "  --check            tell why a unit does or does not connect, and where the production\n"
    "                     record is, as text for a report; exit status 0 when a unit can be\n"
    "                     used, 1 when none can\n"
    "  --print-udev-rule  print the udev rule that lets the operator open the unit\n"
    "  --version          print the version and how this hbcal was built\n"
    "  --help             print this help\n"
    "\n"
    "The production record (with the window or --check):\n"
    "  --station NAME         the station id the events carry (default: the host name)\n"
    "  --operator NAME        who works at the bench (default: the login name)\n"
    "  --records PATH         the record file (default: $XDG_STATE_HOME/hbcal/records.sqlite)\n"
    "  --records-server URL   the line's PostgreSQL server, postgresql://... without a password\n"
    "  --no-records           keep no record\n"
    "These override /etc/hbcal/hbcal.conf and $XDG_CONFIG_HOME/hbcal/hbcal.conf.\n";

void PrintVersion(const BuildInfo& build, std::ostream& out) {
  out << "hbcal " << HBCAL_VERSION << "\n"
      << "vendor id 0x" << platform::HexId(kVendorId) << ", product id 0x" << platform::HexId(kProductId) << "\n"
      << "step layout: " << StepLayoutName(kStepLayoutInForce) << "\n"
      << "window system: " << build.windowSystem << "\n";
}

}  // namespace

namespace {
void RecordCheck(const record::RecordOptions& options, std::ostream& out) {
  const record::Settings settings = record::LoadSettings(options, record::SystemEnvironment());
  // Taken before the store is read. An event added in between can therefore have a negative age,
  // which FormatAge shows as "0 s".
  const std::int64_t now = record::NowMs();
  ReportRecord(settings, record::ReadStoreStatus(settings.records), FindRecordFacts(settings), now, out);
}
}  // namespace

std::optional<int> RunCommandLine(std::vector<std::string> args, const BuildInfo& build, std::ostream& out,
                                  std::ostream& err, record::RecordOptions* recordOptions) {
  record::RecordOptions options;
  if (const std::string wrong = record::TakeRecordOptions(args, options); !wrong.empty()) {
    err << "hbcal: " << wrong << "\n" << kUsage;
    return 2;
  }
  // Handed over before the options are examined, because the caller needs them when the result is
  // nullopt and the window opens.
  if (recordOptions != nullptr) *recordOptions = options;
  // Only the first argument left decides: with "-x --check" the result is nullopt, and the check
  // does not run.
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
  if (option == "--check") {
    // The exit status depends on the units alone; trouble with the record is printed but does not
    // change it.
    const bool usable = RunBenchCheck(SystemCheckInputs(), out);
    RecordCheck(options, out);
    return usable ? 0 : 1;
  }
  err << "hbcal: unknown option " << option << "\n" << kUsage;
  return 2;
}
