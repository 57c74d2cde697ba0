// The command line: each option's output and exit status; anything else opens the window.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "device/udev_rule.h"

namespace {

// One call of RunCommandLine. An empty errStart is a demand of its own: standard error must then
// be empty.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::optional<int> status;  // nullopt: the window opens
  std::string out;            // exact standard output; "*" for any
  std::string errStart;       // what standard error starts with
};

class CommandLineTest : public ::testing::TestWithParam<Row> {};

TEST_P(CommandLineTest, StatusAndOutput) {
  std::ostringstream out, err;
  // The window system text is passed in, so the test can recognise it in the --version output
  // without a real window system.
  const auto status = RunCommandLine(GetParam().args, BuildInfo{"Qt 9.8.7"}, out, err);
  EXPECT_EQ(status, GetParam().status);
  // Only --help uses "*"; CommandLineHelpTest looks at its text.
  if (GetParam().out != "*") {
    EXPECT_EQ(out.str(), GetParam().out);
  }
  EXPECT_TRUE(err.str().starts_with(GetParam().errStart)) << err.str();
  // Needed because every string starts with the empty string, so the check above proves nothing
  // for these rows.
  if (GetParam().errStart.empty()) {
    EXPECT_EQ(err.str(), "");
  }
}

// The vendor id comes from the build setting, so the expected text follows a build made for
// another vendor; the product id is fixed.
std::string VersionText() {
  char ids[64];
  std::snprintf(ids, sizeof ids, "vendor id 0x%04x, product id 0xb695\n", HBCAL_VENDOR_ID);
  return std::string("hbcal 1.12\n") + ids + "step layout: calibration\nwindow system: Qt 9.8.7\n";
}

// Status 2 goes with a message on standard error and nothing on standard output. Record options do
// not count as a command: alone they let the window open, and beside --version they leave its
// output unchanged. Values may follow as the next argument or after "=".
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        Row{"NoArguments", {}, std::nullopt, "", ""},
        Row{"WindowSystemOption", {"-platform", "offscreen"}, std::nullopt, "", ""},
        Row{"Version", {"--version"}, 0, VersionText(), ""},
        Row{"UdevRule", {"--print-udev-rule"}, 0, kUdevRuleText, ""}, Row{"Help", {"--help"}, 0, "*", ""},
        Row{"Unknown", {"--calibrate"}, 2, "", "hbcal: unknown option --calibrate\nUsage: hbcal"},
        Row{"ExtraArgument", {"--version", "x"}, 2, "", "hbcal: --version takes no arguments\n"},
        Row{"RecordOptionsOpenTheWindow", {"--station", "b4", "--operator=jn", "--no-records"}, std::nullopt, "", ""},
        Row{"RecordOptionsBesideAnother", {"--records", "/r.sqlite", "--version"}, 0, VersionText(), ""},
        Row{"RecordOptionWithoutValue", {"--records"}, 2, "", "hbcal: --records needs a value\nUsage: hbcal"},
        Row{"RecordsServerWithPassword",
            {"--records-server", "postgresql://u:pw@db/hbcal"},
            2,
            "",
            "hbcal: --records-server holds a password"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHelpTest, NamesEveryOption) {
  std::ostringstream out, err;
  ASSERT_EQ(RunCommandLine({"--help"}, {}, out, err), 0);
  // The spaces on both sides make the match exact: without the last one, "--records-server" would
  // satisfy the search for "--records".
  for (const char* option : {"--check", "--print-udev-rule", "--version", "--help", "--station", "--operator",
                             "--records", "--records-server", "--no-records"})
    EXPECT_NE(out.str().find(std::string("  ") + option + " "), std::string::npos) << option;
}

TEST(CommandLineRecordTest, TheWindowGetsTheRecordOptions) {
  std::ostringstream out, err;
  record::RecordOptions options;
  // The pointer receives the record options; calls that do not need them leave it out. Arguments
  // for the window system may stand in front.
  EXPECT_EQ(RunCommandLine({"-platform", "offscreen", "--station=b4", "--no-records"}, {}, out, err, &options),
            std::nullopt);
  EXPECT_EQ(options.values.station, "b4");
  EXPECT_TRUE(options.noRecords);
}

}  // namespace
