// The text commands of the window-less unit.
#include "vunit/console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "test_support.h"

namespace vunit {
namespace {

using namespace std::chrono_literals;

// Feeds text lines to the console of a virtual unit and checks both the reply and what the unit
// did. The fixture builds a temporary directory, a unit that keeps its files below it, and a
// console acting on that unit. A successful command ends its reply with "ok", a refused one
// answers with a single line starting "error", and blank or comment lines get no reply at all.
// Most checks compare the unit's status or memory before and after, so a refused line that still
// changed something is noticed. The last test takes the help lines apart and compares them with
// the usage errors.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : unit_(Options()), console_(unit_) {}
  UnitOptions Options() {
    UnitOptions o;
    o.dir = dir_.Path() + "/units";
    // The emit test takes the first report it receives for the one it asked for, so no periodic
    // reports may get in between.
    o.reportsPerSecond = 0;
    return o;
  }
  Console::Reply Run(const std::string& line) { return console_.Execute(line); }

  // The order of these members matters: Options reads dir_ while unit_ is being built, and
  // console_ is built on unit_. Destruction runs the other way round, so the directory goes last.
  test::TempDir dir_;
  VirtualUnit unit_;
  Console console_;
};

struct CommandCase {
  const char* line;
  std::function<bool(const UnitStatus&)> effect;  // holds after the command
};

class ConsoleCommandTest : public ConsoleTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ConsoleCommandTest, AnswersOkAndActs) {
  const CommandCase& c = GetParam();
  // Catches a case that would pass without the command doing anything, such as "lever 0.5", which
  // is where the lever already stands.
  ASSERT_FALSE(c.effect(unit_.Status())) << "the effect must not hold before the command";
  const Console::Reply reply = Run(c.line);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"ok"});
  EXPECT_FALSE(reply.quit);
  EXPECT_TRUE(c.effect(unit_.Status())) << StatusLine(unit_.Status());
}

// Buttons are numbered from 1 on the command line but from 0 in the status, so "press 3" sets
// pressed[2] and bit 1 << 2 = 0x04. Extra spaces around and between words are ignored.
INSTANTIATE_TEST_SUITE_P(
    Commands, ConsoleCommandTest,
    ::testing::Values(CommandCase{"lever 0.25", [](const UnitStatus& s) { return s.lever == 0.25; }},
                      CommandCase{"  lever   1  ", [](const UnitStatus& s) { return s.lever == 1.0; }},
                      CommandCase{"sensor 200", [](const UnitStatus& s) { return s.sensor == 200; }},
                      CommandCase{"press 1", [](const UnitStatus& s) { return s.pressed[0] && s.buttonBits == 0x01; }},
                      CommandCase{"press 3", [](const UnitStatus& s) { return s.pressed[2] && s.buttonBits == 0x04; }},
                      CommandCase{"force 2 on",
                                  [](const UnitStatus& s) { return s.forced[1] && s.buttonBits == 0x02; }},
                      CommandCase{"mode handbrake", [](const UnitStatus& s) { return s.handbrakeMode; }},
                      CommandCase{"variant b699", [](const UnitStatus& s) { return s.variant == Variant::B699; }},
                      CommandCase{"plug", [](const UnitStatus& s) { return s.plugged; }}));

struct ErrorCase {
  const char* line;
};

class ConsoleErrorTest : public ConsoleTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ConsoleErrorTest, AnswersErrorAndChangesNothing) {
  const std::string before = StatusLine(unit_.Status());
  const Console::Reply reply = Run(GetParam().line);
  ASSERT_EQ(reply.lines.size(), 1u);
  EXPECT_EQ(reply.lines[0].rfind("error ", 0), 0u) << reply.lines[0];
  EXPECT_FALSE(reply.quit);
  // Comparing the whole status line catches a side effect on any value it shows, not just on the
  // one the command names.
  EXPECT_EQ(StatusLine(unit_.Status()), before);
}

// The lever takes 0 to 1, the sensor at most 255 and buttons are 1 to 3. Surplus words are refused
// too, so "plug now" must not plug the unit in.
INSTANTIATE_TEST_SUITE_P(Lines, ConsoleErrorTest,
                         ::testing::Values(ErrorCase{"lever"}, ErrorCase{"lever 1.5"}, ErrorCase{"lever -0.1"},
                                           ErrorCase{"lever half"}, ErrorCase{"lever 0.5 0.6"}, ErrorCase{"sensor 256"},
                                           ErrorCase{"press 0"}, ErrorCase{"press 4"}, ErrorCase{"release x"},
                                           ErrorCase{"force 1"}, ErrorCase{"force 1 yes"}, ErrorCase{"mode"},
                                           ErrorCase{"mode sideways"}, ErrorCase{"variant b695"}, ErrorCase{"emit"},
                                           ErrorCase{"plug now"}, ErrorCase{"frobnicate"}));

TEST_F(ConsoleTest, BlankLinesAndCommentsAreSilent) {
  EXPECT_TRUE(Run("").lines.empty());
  EXPECT_TRUE(Run("   ").lines.empty());
  // If the comment sign were skipped, this line would move the lever to 1, which the check for 0.5
  // below would show.
  EXPECT_TRUE(Run("# lever 1").lines.empty());
  EXPECT_EQ(unit_.Status().lever, 0.5);
}

TEST_F(ConsoleTest, ReleaseAndForceOff) {
  Run("press 2");
  Run("force 3 on");
  // Button 2 is bit 0x02 and button 3 is bit 0x04. Pressed and forced buttons are combined, giving
  // 0x06.
  EXPECT_EQ(unit_.Status().buttonBits, 0x06);
  EXPECT_EQ(Run("release 2").lines[0], "ok");
  EXPECT_EQ(Run("force 3 off").lines[0], "ok");
  EXPECT_EQ(unit_.Status().buttonBits, 0x00);
}

// Unlike 256, the value 0 is a valid sensor reading, so the refusal has to come from what the
// lever can reach at the present intensity.
TEST_F(ConsoleTest, SensorOutOfReachIsAnError) {
  // At the power-up intensity (100 %) a full stroke stays well inside the scale.
  const Console::Reply reply = Run("sensor 0");
  ASSERT_EQ(reply.lines.size(), 1u);
  EXPECT_EQ(reply.lines[0].rfind("error ", 0), 0u) << reply.lines[0];
}

TEST_F(ConsoleTest, PlugUnplugAndStatus) {
  EXPECT_EQ(Run("plug").lines[0], "ok");
  struct stat st {};
  // lstat looks at the path itself without following a link, so it succeeds exactly while
  // something exists under that name.
  EXPECT_EQ(::lstat(unit_.SocketPath().c_str(), &st), 0);
  const Console::Reply status = Run("status");
  ASSERT_EQ(status.lines.size(), 1u);
  EXPECT_EQ(status.lines[0], "ok " + StatusLine(unit_.Status()));
  EXPECT_NE(status.lines[0].find("plugged=yes connected=no"), std::string::npos);
  EXPECT_EQ(Run("unplug").lines[0], "ok");
  // Unplugging must remove the path as well, not only end the service behind it.
  EXPECT_NE(::lstat(unit_.SocketPath().c_str(), &st), 0);
  EXPECT_NE(Run("status").lines[0].find("plugged=no"), std::string::npos);
}

TEST_F(ConsoleTest, EmitSendsOneLiveReport) {
  Run("plug");
  test::ToolClient tool;
  ASSERT_TRUE(tool.ConnectAndTakeDescriptor(unit_.SocketPath()).has_value());
  // The unit may notice the client later than the client sees its descriptor. Without this wait,
  // emit could run while the unit still counts as unconnected.
  ASSERT_TRUE(unit_.WaitForConnected(true, 2s));
  Run("press 1");
  EXPECT_EQ(Run("emit").lines[0], "ok");
  const auto live = tool.Receive(2s);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)[0], kLiveReportId);
  // Byte 1 carries the button bits, so 0x01 shows that the press made just before is in the
  // report.
  EXPECT_EQ((*live)[1], 0x01);
}

TEST_F(ConsoleTest, DumpShowsTheWindow) {
  NonVolatileMemory nv = ErasedNonVolatile();
  nv[0x00] = 0x12;
  nv[0x7F] = 0x50;
  nv[0xFF] = 0x00;
  unit_.SetNonVolatile(nv);
  const Console::Reply reply = Run("dump");
  // The 256 bytes of the window make 16 rows of 16, and the final "ok" makes 17 lines.
  ASSERT_EQ(reply.lines.size(), 17u);
  EXPECT_EQ(reply.lines.front(), "8000: 12 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  // Offset 0x7F is 7 * 16 + 15, so it is the last byte of row 7, whose label is 8070.
  EXPECT_EQ(reply.lines[7], "8070: FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 50");
  EXPECT_EQ(reply.lines[16], "ok");
  EXPECT_EQ(reply.lines[15].substr(reply.lines[15].size() - 3), " 00");
}

TEST_F(ConsoleTest, PresetAndPokeSetTheMemoryForTheBoardInUse) {
  // The board has to be chosen first, because the content of a preset depends on the variant in
  // force when it is loaded.
  EXPECT_EQ(Run("variant b699").lines[0], "ok");
  EXPECT_EQ(Run("preset untested").lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(unit_.NonVolatile(), *PresetMemory("untested", Variant::B699));
  EXPECT_EQ(Run("poke 8007 49").lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(Run("poke 0x807E b0 50").lines, std::vector<std::string>{"ok"});
  // Starting from "calibrated" makes this a check of the presets too: for this board, "untested"
  // may differ from it only at offsets 0x07, 0x7E and 0x7F, which the pokes fill in.
  NonVolatileMemory expected = *PresetMemory("calibrated", Variant::B699);
  expected[0x7E] = 0xB0;
  expected[0x7F] = 0x50;
  EXPECT_EQ(unit_.NonVolatile(), expected);
  EXPECT_EQ(Run("preset erased").lines[0], "ok");
  EXPECT_EQ(unit_.NonVolatile(), ErasedNonVolatile());
}

TEST_F(ConsoleTest, PresetAloneListsThePresets) {
  const Console::Reply reply = Run("preset");
  // One line for each preset, in table order, and the closing "ok".
  ASSERT_EQ(reply.lines.size(), MemoryPresets().size() + 1);
  for (std::size_t i = 0; i < MemoryPresets().size(); ++i)
    EXPECT_EQ(reply.lines[i].rfind(std::string(MemoryPresets()[i].name) + ": ", 0), 0u) << reply.lines[i];
  EXPECT_EQ(reply.lines.back(), "ok");
}

TEST_F(ConsoleTest, BadPresetsAndPokesLeaveTheMemoryAlone) {
  // Starts from a preset that is neither erased nor one of those named below, so a line that was
  // wrongly accepted would change the memory.
  Run("preset serial");
  // Preset names are case-sensitive. The pokes fail for want of data, for an address past the
  // window, for two bytes starting at its last address, for a value above FF and for text that is
  // not hex.
  for (const char* line : {"preset Calibrated", "preset serial calibrated", "poke", "poke 8007", "poke 8100 00",
                           "poke 80FF 00 00", "poke 8007 1FF", "poke 8007 zz"}) {
    const Console::Reply reply = Run(line);
    ASSERT_EQ(reply.lines.size(), 1u) << line;
    EXPECT_EQ(reply.lines[0].rfind("error usage: ", 0), 0u) << line << ": " << reply.lines[0];
    EXPECT_EQ(unit_.NonVolatile(), *PresetMemory("serial", Variant::Standard)) << line;
  }
}

struct FaultLinesCase {
  std::vector<const char*> lines;  // each answered "ok"
  const char* faults;              // the status line's faults= afterwards
};

class ConsoleFaultTest : public ConsoleTest, public ::testing::WithParamInterface<FaultLinesCase> {};

TEST_P(ConsoleFaultTest, SwitchesFaultsAndStatusShowsThem) {
  for (const char* line : GetParam().lines) EXPECT_EQ(Run(line).lines, std::vector<std::string>{"ok"}) << line;
  const std::string status = Run("status").lines.at(0);
  const std::string tail = std::string(" faults=") + GetParam().faults;
  // Compares only the end of the status line, so the faults must be the last item in it. Taking
  // the smaller of the two lengths keeps the start position from wrapping below 0 when the status
  // is shorter than the expected tail.
  EXPECT_EQ(status.substr(status.size() - std::min(status.size(), tail.size())), tail) << status;
}

// The unplug fault carries a count: "on" means 1, a number sets it and "off" clears it whatever it
// was. The list of names does not follow the order in which they were switched on.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleFaultTest,
    ::testing::Values(FaultLinesCase{{}, "none"}, FaultLinesCase{{"fault flood on"}, "flood"},
                      FaultLinesCase{{"fault stop-reading on", "fault no-serial-reply on", "fault stop-reading off"},
                                     "no-serial-reply"},
                      FaultLinesCase{{"fault unplug-after-writes 3", "fault lying-descriptor on"},
                                     "lying-descriptor,unplug-after-writes=3"},
                      FaultLinesCase{{"fault unplug-after-writes on"}, "unplug-after-writes=1"},
                      FaultLinesCase{{"fault unplug-after-writes 4", "fault unplug-after-writes off"}, "none"}));

TEST_F(ConsoleTest, FaultAloneListsEveryFaultWithItsState) {
  Run("fault stray-replies on");
  const Console::Reply reply = Run("fault");
  ASSERT_EQ(reply.lines.size(), static_cast<std::size_t>(kFaultCount) + 1);
  for (int i = 0; i < kFaultCount; ++i) {
    const auto f = static_cast<Fault>(i);
    // The reply lists the faults in the order of their numeric values, so line i must describe
    // fault i.
    const std::string head = std::string(FaultName(f)) + (f == Fault::StrayReplies ? " on: " : " off: ");
    EXPECT_EQ(reply.lines[static_cast<std::size_t>(i)].rfind(head, 0), 0u) << reply.lines[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(reply.lines.back(), "ok");
}

TEST_F(ConsoleTest, BadFaultLinesChangeNoFault) {
  // One fault is on beforehand, so the loop notices a refused line that clears a fault as well as
  // one that sets a fault.
  Run("fault short-reports on");
  for (const char* line :
       {"fault flood", "fault flood yes", "fault melt on", "fault flood 3", "fault unplug-after-writes 0",
        "fault unplug-after-writes -2", "fault short-reports off now"}) {
    const Console::Reply reply = Run(line);
    ASSERT_EQ(reply.lines.size(), 1u) << line;
    EXPECT_EQ(reply.lines[0].rfind("error usage: ", 0), 0u) << line << ": " << reply.lines[0];
    EXPECT_EQ(unit_.ActiveFaults().Names(), "short-reports") << line;
  }
}

TEST_F(ConsoleTest, LogListsTheLastLines) {
  Run("plug");
  Run("unplug");
  // A count of 1 returns only the newest entry, so the line must be about the unplugging and not
  // the plugging before it.
  const Console::Reply reply = Run("log 1");
  ASSERT_EQ(reply.lines.size(), 2u);
  EXPECT_NE(reply.lines[0].find("unplugged"), std::string::npos) << reply.lines[0];
  EXPECT_EQ(reply.lines[1], "ok");
}

TEST_F(ConsoleTest, QuitEnds) {
  const Console::Reply reply = Run("quit");
  EXPECT_EQ(reply.lines, std::vector<std::string>{"ok"});
  EXPECT_TRUE(reply.quit);
}

TEST_F(ConsoleTest, HelpListsEveryCommand) {
  const Console::Reply reply = Run("help");
  // The leading line break lets the search below match a name at the start of a line only, so that
  // "plug" is not found inside "unplug".
  std::string all = "\n";
  for (const std::string& l : reply.lines) all += l + "\n";
  for (const char* cmd : {"lever", "sensor", "press", "release", "force", "mode", "variant", "plug", "unplug", "emit",
                          "preset", "poke", "fault", "dump", "status", "log", "quit"}) {
    EXPECT_NE(all.find(std::string("\n") + cmd + " "), std::string::npos) << cmd;
    // Commands that take no argument must refuse one as well, including quit.
    const std::string misuse = Run(std::string(cmd) + " --bogus-argument").lines[0];
    EXPECT_EQ(misuse.rfind("error usage: ", 0), 0u) << cmd << ": " << misuse;
  }
}

}  // namespace
}  // namespace vunit

namespace vunit {
namespace {

// The help text and the usage errors come from one table: every command "help" lists answers a
// line it cannot take with the very form the help shows.
TEST(ConsoleHelpTest, EveryListedCommandQuotesItsHelpFormWhenMisused) {
  test::TempDir dir;
  UnitOptions o;
  o.dir = dir.Path() + "/units";
  o.reportsPerSecond = 0;
  VirtualUnit unit(o);
  Console console(unit);
  const std::vector<std::string>& help = Console::HelpLines();
  ASSERT_FALSE(help.empty());
  for (const std::string& line : help) {
    // The command form ends at the first double space. A line that has none is cut after 25
    // characters instead.
    const std::string form = line.substr(0, line.find("  ") == std::string::npos ? 25 : line.find("  "));
    // Drops the blanks left over from the cut, because the usage error is compared with the form
    // character by character.
    const std::string trimmed = form.substr(0, form.find_last_not_of(' ') + 1);
    const std::string name = trimmed.substr(0, trimmed.find(' '));
    SCOPED_TRACE(name);
    // Three words that no listed command accepts, so each of them has to answer with its usage
    // error.
    const Console::Reply reply = console.Execute(name + " x y z");
    ASSERT_EQ(reply.lines.size(), 1u);
    // Searching backwards from position 0 tests for a prefix, so the error may go on after the
    // form.
    EXPECT_EQ(reply.lines[0].rfind("error usage: " + trimmed, 0), 0u) << reply.lines[0];
    EXPECT_FALSE(reply.quit);
  }
}

}  // namespace
}  // namespace vunit
