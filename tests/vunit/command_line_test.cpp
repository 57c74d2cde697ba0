// The program's command line.
#include "vunit/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace vunit {
namespace {

// Checks the parser that turns a list of arguments into program options, and the two texts that
// describe those options. Accepted lines pair the arguments with a predicate on the parsed
// options, while refused lines need only a non-empty error. The remaining tests compare the help
// text with a fixed list of options, and then the manual page with the help text. The parser
// reports failure through its error string, so the options are looked at only when that string is
// empty.
struct GoodCase {
  // Only the arguments themselves, without a program name: an empty list gives the defaults, and a
  // lone "unit1" is refused.
  std::vector<std::string> args;
  std::function<bool(const ProgramOptions&)> check;
};

class GoodCommandLineTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLineTest, Parses) {
  const CommandLine cl = ParseCommandLine(GetParam().args);
  // Stops here on an error, so that the predicate does not judge options from a refused line.
  ASSERT_EQ(cl.error, "");
  EXPECT_TRUE(GetParam().check(cl.options));
}

INSTANTIATE_TEST_SUITE_P(
    Args, GoodCommandLineTest,
    ::testing::Values(
        GoodCase{{},
                 [](const ProgramOptions& o) {
                   // With no arguments the unit gets a window, starts plugged in, sends 250
                   // reports per second and has no fault switched on.
                   return o.window && o.startPlugged && !o.help && o.unit.label == "unit1" &&
                          o.unit.variant == Variant::Standard && o.unit.vendorId == HBCAL_VENDOR_ID &&
                          o.unit.productId == 0xB695 && o.unit.reportsPerSecond == 250 && o.unit.dir.empty() &&
                          o.unit.memoryFile.empty() && !o.unit.faults.Any();
                 }},
        GoodCase{{"--help"}, [](const ProgramOptions& o) { return o.help; }},
        GoodCase{{"--label", "bench-2_b"}, [](const ProgramOptions& o) { return o.unit.label == "bench-2_b"; }},
        GoodCase{{"--label=x"}, [](const ProgramOptions& o) { return o.unit.label == "x"; }},
        GoodCase{{"--variant", "b699"}, [](const ProgramOptions& o) { return o.unit.variant == Variant::B699; }},
        GoodCase{{"--vendor-id", "0x1D50"}, [](const ProgramOptions& o) { return o.unit.vendorId == 0x1d50; }},
        GoodCase{{"--vendor-id=16c0"}, [](const ProgramOptions& o) { return o.unit.vendorId == 0x16c0; }},
        GoodCase{{"--rate", "0"}, [](const ProgramOptions& o) { return o.unit.reportsPerSecond == 0; }},
        GoodCase{{"--memory", "/tmp/m.bin", "--dir", "/tmp/u"},
                 [](const ProgramOptions& o) { return o.unit.memoryFile == "/tmp/m.bin" && o.unit.dir == "/tmp/u"; }},
        GoodCase{{"--input-bytes", "63", "--output-bytes", "32"},
                 [](const ProgramOptions& o) { return o.unit.inputDataBytes == 63 && o.unit.outputDataBytes == 32; }},
        GoodCase{{"--preset", "older-record"}, [](const ProgramOptions& o) { return o.unit.preset == "older-record"; }},
        GoodCase{{"--poke", "8007,5B", "--poke=0x8076 01 00"},
                 [](const ProgramOptions& o) {
                   // Address and bytes may be separated by commas or by spaces, the 0x prefix is
                   // optional, and repeated options add up in the order given.
                   return o.unit.pokes == std::vector<MemoryPoke>{{0x8007, {0x5B}}, {0x8076, {0x01, 0x00}}};
                 }},
        GoodCase{{"--fault", "flood", "--fault=unplug-after-writes=3", "--fault", "stop-reading"},
                 [](const ProgramOptions& o) {
                   // The names come out in an order of their own, not that of the command line,
                   // where the unplug fault was given before stop-reading.
                   return o.unit.faults.Names() == "flood,stop-reading,unplug-after-writes=3";
                 }},
        GoodCase{{"--no-window", "--unplugged", "--log"},
                 [](const ProgramOptions& o) { return !o.window && !o.startPlugged && o.logToStderr; }}));

class BadCommandLineTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLineTest, IsRefused) { EXPECT_NE(ParseCommandLine(GetParam()).error, ""); }

// Covers missing values, values out of range and surplus ones. A label of 33 characters is too
// long, 0x12345 does not fit in 16 bits, a fault count of 0 is refused, and two bytes poked at
// 80FF would run one past the end of the memory window. A switch such as --no-window takes no
// value.
INSTANTIATE_TEST_SUITE_P(
    Args, BadCommandLineTest,
    ::testing::Values(std::vector<std::string>{"--label"}, std::vector<std::string>{"--label", "has space"},
                      std::vector<std::string>{"--label", std::string(33, 'a')},
                      std::vector<std::string>{"--variant", "b695"}, std::vector<std::string>{"--vendor-id", "0x12345"},
                      std::vector<std::string>{"--vendor-id", "xyz"}, std::vector<std::string>{"--rate", "-1"},
                      std::vector<std::string>{"--rate", "fast"}, std::vector<std::string>{"--input-bytes", "10"},
                      std::vector<std::string>{"--memory"}, std::vector<std::string>{"--preset", "factory"},
                      std::vector<std::string>{"--preset"}, std::vector<std::string>{"--poke", "8007"},
                      std::vector<std::string>{"--fault"}, std::vector<std::string>{"--fault", "melt"},
                      std::vector<std::string>{"--fault", "unplug-after-writes=0"},
                      std::vector<std::string>{"--poke", "80FF,00,00"}, std::vector<std::string>{"--no-window=yes"},
                      std::vector<std::string>{"--frobnicate"}, std::vector<std::string>{"unit1"}));

TEST(CommandLineTest, UsageNamesEveryOption) {
  const std::string usage = Usage("hbcal-virtual-unit");
  for (const char* option :
       {"--label", "--variant", "--vendor-id", "--rate", "--input-bytes", "--output-bytes", "--memory", "--preset",
        "--poke", "--fault", "--dir", "--unplugged", "--no-window", "--log", "--help"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// The manual page's options come from the same table as --help: every option of the one is in
// the other.
TEST(CommandLineTest, ManualPageListsEveryOptionOfTheHelp) {
  const std::string man = ManPageOptions();
  std::istringstream usage(Usage("hbcal-virtual-unit"));
  int options = 0;
  for (std::string line; std::getline(usage, line);) {
    // Option lines are told from the other help lines by two leading spaces followed by two
    // hyphens.
    if (line.rfind("  --", 0) != 0) continue;
    // Cuts the bare option name out of the line: for "  --label" followed by a space, find gives 9
    // and the length is 7. Without a later space the count becomes huge and substr takes the rest
    // of the line.
    const std::string option = line.substr(2, line.find(' ', 2) - 2);
    std::string roff;
    // The page source writes each hyphen as a backslash and a hyphen, so --no-window is searched
    // for with three escaped hyphens.
    for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    // An option with an argument is set with .BI and a quoted second part. One without is set with
    // .B and ends at the line break or at a comma, which keeps a longer name with the same
    // beginning from matching.
    const bool listed = man.find(".BI " + roff + " \"") != std::string::npos ||
                        man.find(".B " + roff + "\n") != std::string::npos ||
                        man.find(".B " + roff + ",") != std::string::npos;
    EXPECT_TRUE(listed) << option;
    ++options;
  }
  // If the help layout changed and no line passed the filter, the loop would check nothing, and
  // this line makes that fail.
  EXPECT_GT(options, 0) << "the help lists options";
}

}  // namespace
}  // namespace vunit
