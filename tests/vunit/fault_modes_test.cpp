// The fault modes on their own: names, the command-line form, what a misbehaving unit sends.
#include "vunit/fault_modes.h"

#include <gtest/gtest.h>

#include <set>

#include "test_support.h"

namespace vunit {
namespace {

using test::Command;

// Tests the fault switches and the functions that act on them, without a running unit. Names and
// option strings are turned into a set of faults, and that set is then handed to the functions
// that classify a report, reshape it, judge whether it is answered, or choose rate, burst and
// announced length. The objects that produce bad reports keep state from call to call, so those
// tests call them many times and look at the whole series. Reports are byte sequences with the
// report id in byte 0.
TEST(FaultNamesTest, EveryFaultHasADistinctNameThatParsesBack) {
  std::set<std::string> seen;
  for (int i = 0; i < kFaultCount; ++i) {
    const auto f = static_cast<Fault>(i);
    EXPECT_TRUE(seen.insert(FaultName(f)).second) << FaultName(f);
    EXPECT_EQ(FaultByName(FaultName(f)), f);
  }
  // Names are matched with their exact case, and the empty name belongs to no fault.
  EXPECT_EQ(FaultByName("Flood"), std::nullopt);
  EXPECT_EQ(FaultByName(""), std::nullopt);
}

struct OptionCase {
  std::vector<const char*> options;
  const char* names;  // Faults::Names() after all of them; nullptr: the last one is refused
};

class FaultOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(FaultOptionTest, ParsesInto) {
  const OptionCase& c = GetParam();
  Faults faults;
  std::string why;
  // The same set is passed each time, so the options add up. Only the answer to the last one is
  // kept, which is the one a refused case is about.
  for (const char* option : c.options) why = ParseFaultOption(option, faults);
  if (c.names == nullptr) {
    EXPECT_NE(why, "");
  } else {
    EXPECT_EQ(why, "");
    EXPECT_EQ(faults.Names(), c.names);
  }
}

// A count must be a whole number of at least 1 with nothing after it, and only the unplug fault
// takes one. Left out, it is 1.
INSTANTIATE_TEST_SUITE_P(
    Options, FaultOptionTest,
    ::testing::Values(OptionCase{{}, "none"}, OptionCase{{"flood"}, "flood"},
                      OptionCase{{"stop-sending", "no-serial-reply"}, "no-serial-reply,stop-sending"},
                      OptionCase{{"unplug-after-writes"}, "unplug-after-writes=1"},
                      OptionCase{{"unplug-after-writes=12", "short-reports"}, "short-reports,unplug-after-writes=12"},
                      OptionCase{{"unplug-after-writes=0"}, nullptr}, OptionCase{{"unplug-after-writes="}, nullptr},
                      OptionCase{{"unplug-after-writes=2x"}, nullptr}, OptionCase{{"flood=2"}, nullptr},
                      OptionCase{{"melt"}, nullptr}));

TEST(FaultsTest, SetSwitchesOneOnAndOff) {
  Faults f;
  EXPECT_FALSE(f.Any());
  f.Set(Fault::StopReading, true);
  f.Set(Fault::LongReports, true);
  f.Set(Fault::StopReading, false);
  EXPECT_TRUE(f.On(Fault::LongReports));
  EXPECT_FALSE(f.On(Fault::StopReading));
  EXPECT_EQ(f.Names(), "long-reports");
}

TEST(FaultReportTest, RecognisesSerialReadsAndWrites) {
  // The address follows the command byte with its low byte first, so 0x03, 0x80 is 0x8003. The
  // refused reads are at 0x8007 and 0x8103.
  EXPECT_TRUE(ReadsSerialBlock(Command({0x04, 0x03, 0x80})));
  EXPECT_FALSE(ReadsSerialBlock(Command({0x04, 0x07, 0x80})));
  EXPECT_FALSE(ReadsSerialBlock(Command({0x04, 0x03, 0x81})));
  EXPECT_FALSE(ReadsSerialBlock(Report{0x02, 0x04, 0x03, 0x80}));
  // A report that ends before the high address byte cannot be recognised as a serial read.
  EXPECT_FALSE(ReadsSerialBlock(Report{0x01, 0x04, 0x03}));
  EXPECT_TRUE(IsWriteMemory(Command({0x03, 0x07, 0x01, 0x0B})));
  EXPECT_FALSE(IsWriteMemory(Command({0x04, 0x07})));
  EXPECT_FALSE(IsWriteMemory(Report{0x01}));
}

TEST(MisbehaviourTest, StrayRepliesCarryTagsNobodyAsksForAndRepeatPerConnection) {
  // Two objects built alike stand for two connections, and their series must agree call by call.
  Misbehaviour a(11), b(11);
  int strays = 0;
  for (int i = 0; i < 40 * Misbehaviour::kStrayEvery; ++i) {
    const std::optional<Report> r = a.StrayAfterLiveReport();
    EXPECT_EQ(r, b.StrayAfterLiveReport()) << "the same on every connection";
    // The first call gives a stray and after it one in kStrayEvery calls, which makes 40 over the
    // whole loop.
    EXPECT_EQ(r.has_value(), i % Misbehaviour::kStrayEvery == 0) << i;
    if (!r) continue;
    ++strays;
    ASSERT_EQ(r->size(), 12u);
    EXPECT_EQ((*r)[0], kMemoryReplyId);
    EXPECT_EQ((*r)[1], 0x08);
    const int tag = (*r)[2] | (*r)[3] << 8;
    // A read in the window is tagged with its offset plus 8, so the highest such tag is 0xFF + 8 =
    // 0x107. The two tags excluded below answer reads at 0x1012 and 0x8100.
    EXPECT_GE(tag, 0x0200) << "no read in the window answers with it";
    EXPECT_NE(tag, 0x101A);
    EXPECT_NE(tag, 0x8108);
  }
  EXPECT_EQ(strays, 40);
}

TEST(MisbehaviourTest, UnknownIdsAreNeitherLiveNorReply) {
  Misbehaviour m(20);
  std::set<int> ids;
  for (int i = 0; i < 30; ++i) {
    const Report r = m.UnknownIdReport();
    // The 20 given to the constructor counts data bytes, and the report id makes it 21.
    ASSERT_EQ(r.size(), 21u);
    EXPECT_NE(r[0], kLiveReportId);
    EXPECT_NE(r[0], kMemoryReplyId);
    ids.insert(r[0]);
  }
  EXPECT_GT(ids.size(), 3u) << "several ids, not one";
}

struct ReshapeCase {
  bool shorter, longer;
};

class ReshapeTest : public ::testing::TestWithParam<ReshapeCase> {};

TEST_P(ReshapeTest, CutsOrExtendsKeepingTheSoundBytes) {
  const auto [shorter, longer] = GetParam();
  Faults f;
  f.Set(Fault::ShortReports, shorter);
  f.Set(Fault::LongReports, longer);
  Misbehaviour m(11);
  Report sound(12);
  // Gives each byte a value of its own, 0xA0 to 0xAB, so that a shifted or altered byte shows in
  // the comparison below.
  for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::set<std::size_t> lengths;
  int cut = 0, extended = 0;
  for (int i = 0; i < 24; ++i) {
    const Report r = m.Reshape(sound, f);
    ASSERT_FALSE(r.empty());
    // With at least one of the two faults on, no report may keep its sound length.
    ASSERT_NE(r.size(), sound.size());
    const std::size_t common = std::min(r.size(), sound.size());
    EXPECT_TRUE(std::equal(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(common), sound.begin()));
    (r.size() < sound.size() ? cut : extended)++;
    lengths.insert(r.size());
  }
  // A direction must turn up if, and only if, its fault is on. With both on, the 24 reports have
  // to include shortened and lengthened ones.
  EXPECT_EQ(cut > 0, shorter);
  EXPECT_EQ(extended > 0, longer);
  EXPECT_GT(lengths.size(), 2u) << "the lengths vary";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReshapeTest,
                         ::testing::Values(ReshapeCase{true, false}, ReshapeCase{false, true},
                                           ReshapeCase{true, true}));

TEST(MisbehaviourTest, SoundReportsPassUntouched) {
  Misbehaviour m(11);
  Faults f;
  // Flood changes how many reports go out and not their form, so a fault being on is no reason in
  // itself to reshape.
  f.Set(Fault::Flood, true);
  const Report sound = Command({0x01, 0x02, 0x03});
  EXPECT_EQ(m.Reshape(sound, f), sound);
}

}  // namespace
}  // namespace vunit

namespace vunit {
namespace {

// What the faults decide about one output report the unit took, case by case.
struct VerdictCase {
  const char* what;
  std::vector<const char*> faults;
  Report report;
  // Whether the firmware produced a reply that could be held back; writes have none.
  bool hasReply;
  // Writes already counted on this connection: with 2 before and a limit of 3, the present write
  // is the one that pulls the plug.
  int writesBefore;
  bool answer;
  bool pullOut;
  const char* note;
};

TEST(OutputVerdictTest, FaultsDecideReplyAndPullOut) {
  // This read at 0x8003 is the one that no-serial-reply holds back, while the read at 0x8007 below
  // is still answered.
  const Report serialRead = test::Command({cmd::kReadMemory, 0x03, 0x80});
  const Report otherRead = test::Command({cmd::kReadMemory, 0x07, 0x80});
  const Report write = test::Command({cmd::kWriteMemory, 0x07, 0x80, 0x01, 0x49});
  const std::vector<VerdictCase> cases = {
      {"sound unit", {}, serialRead, true, 0, true, false, ""},
      {"serial read unanswered",
       {"no-serial-reply"},
       serialRead,
       true,
       0,
       false,
       false,
       " (not answered: fault no-serial-reply)"},
      {"other reads answered", {"no-serial-reply"}, otherRead, true, 0, true, false, ""},
      {"nothing to leave unanswered", {"no-serial-reply"}, serialRead, false, 0, true, false, ""},
      {"a write short of N", {"unplug-after-writes=3"}, write, false, 0, true, false, ""},
      {"the Nth write",
       {"unplug-after-writes=3"},
       write,
       false,
       2,
       true,
       true,
       " (write 3: fault unplug-after-writes)"},
      {"reads do not count", {"unplug-after-writes=1"}, otherRead, true, 0, true, false, ""},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.what);
    Faults faults;
    for (const char* f : c.faults) ASSERT_EQ(ParseFaultOption(f, faults), "");
    int writes = c.writesBefore;
    const OutputVerdict v = JudgeOutputReport(c.report, c.hasReply, faults, writes);
    EXPECT_EQ(v.answer, c.answer);
    EXPECT_EQ(v.pullOut, c.pullOut);
    EXPECT_EQ(v.note, c.note);
    // The call changes the fault set it is given, so the fault fires once and the unit can then be
    // plugged in again without being pulled out at the next write.
    if (c.pullOut) {
      EXPECT_FALSE(faults.On(Fault::UnplugAfterWrites)) << "the mode goes off once it has fired";
    }
  }
}

TEST(OutputVerdictTest, RateDescriptorAndBurstFollowTheFaults) {
  Faults none;
  Faults flood;
  flood.Set(Fault::Flood, true);
  Faults lying;
  lying.Set(Fault::LyingDescriptor, true);
  EXPECT_EQ(LiveReportRate(none, 250), 250);
  // Flood overrides the configured rate even when that is 0, which otherwise stands for no
  // periodic reports.
  EXPECT_EQ(LiveReportRate(flood, 0), kFloodRate);
  EXPECT_EQ(LiveReportBurst(none), 1);
  EXPECT_EQ(LiveReportBurst(flood), kFloodBurst);
  EXPECT_EQ(AnnouncedInputDataBytes(none, kMinDataBytes), kMinDataBytes);
  EXPECT_EQ(AnnouncedInputDataBytes(lying, kMinDataBytes), LyingInputDataBytes(kMinDataBytes));
}

}  // namespace
}  // namespace vunit
