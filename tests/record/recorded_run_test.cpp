// The dialog's rules for the record: which replies run_started waits for, a test's result from
// one look at the buttons, and a memory write as queued.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>

#include "app/recorded_run.h"

namespace {

using capture::ButtonTestOutcome;
using capture::TestKind;

// TakeRead answers true once, for the reply that completes the set, and false for the replies
// before it and after it. A caller can therefore write run_started on that one true.
TEST(RecordedRun, RunStartedWaitsForEachReplyAfterThePostConnectReads) {
  RecordedRun run;
  run.open = true;
  // The same kind comes again in the loop below, so the test holds whether or not this early reply
  // is remembered.
  EXPECT_FALSE(run.TakeRead(MemoryReplyKind::FirmwareVersion)) << "before the reads went out";
  run.readsSent = true;
  // SerialNumber is in the list twice. Repeated replies must not stand in for the one still
  // outstanding, so counting replies would not do.
  const std::array kinds{MemoryReplyKind::FirmwareVersion, MemoryReplyKind::SerialNumber,
                         MemoryReplyKind::HandbrakeCode,   MemoryReplyKind::SequentialCode,
                         MemoryReplyKind::Unused,          MemoryReplyKind::BootProductId,
                         MemoryReplyKind::HandbrakeRecord, MemoryReplyKind::SerialNumber};
  for (MemoryReplyKind k : kinds) EXPECT_FALSE(run.TakeRead(k));
  EXPECT_TRUE(run.TakeRead(MemoryReplyKind::SequentialThresholds));
  run.started = true;
  EXPECT_FALSE(run.TakeRead(MemoryReplyKind::SequentialThresholds)) << "once";
}

TEST(RecordedRun, AnOlderRecordCountsOnlyWhenItsRewriteIsReadBack) {
  RecordedRun run;
  run.open = run.readsSent = true;
  // reads holds one bit per kind already in. With just the handbrake bit clear, the run is one
  // reply from complete.
  run.reads = kAllRunReads & ~kReadHandbrakeRecord;
  // Makes the next HandbrakeRecord reply not count. The test leaves the flag alone between the two
  // calls, so TakeRead itself has to drop it after the first.
  run.awaitReadBack = true;
  EXPECT_FALSE(run.TakeRead(MemoryReplyKind::HandbrakeRecord)) << "the older record itself";
  EXPECT_TRUE(run.TakeRead(MemoryReplyKind::HandbrakeRecord)) << "the rewrite read back";
}

// The rows below fill this by position, so the order of the members matters. An empty expected
// means the test goes on and there is nothing to record.
struct TestRow {
  const char* name;
  TestKind kind;
  ButtonTestOutcome outcome;
  int result;
  int i;
  // In the two failing rows the second number is the presses recorded, and the first is the step:
  // 0 gives "-" and 2 gives "(!)". The button comes from i, where 1 is "+" and 0 is "-".
  capture::ButtonTest t;
  std::optional<nlohmann::json> expected;
};

class TestResults : public ::testing::TestWithParam<TestRow> {};

TEST_P(TestResults, Facts) {
  const auto facts = TestFactsFor(GetParam().kind, GetParam().outcome, GetParam().result, GetParam().i, GetParam().t);
  // Stops here on a mismatch, so expected is not dereferenced below while empty.
  ASSERT_EQ(facts.has_value(), GetParam().expected.has_value());
  if (facts) {
    EXPECT_EQ(record::TestResultData(*facts), *GetParam().expected);
  }
}

using nlohmann::json;
// The two HandbrakePassed rows differ in result alone: 1 is recorded as pass with "OK", 0 as
// incomplete with "Incomplete!". The sequential pass shows nothing, hence its null.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TestResults,
    ::testing::Values(
        TestRow{"GoesOn", TestKind::Sequential, ButtonTestOutcome::None, 0, 0, {}, std::nullopt},
        TestRow{"SequentialPassed",
                TestKind::Sequential,
                ButtonTestOutcome::SequentialPassed,
                0,
                1,
                {2, 0, 0, 3},
                json::parse(R"j({"test":"sequential","outcome":"pass","shown":null})j")},
        TestRow{"HandbrakeOk",
                TestKind::Handbrake,
                ButtonTestOutcome::HandbrakePassed,
                1,
                2,
                {3, 0, 0, 4},
                json::parse(R"j({"test":"handbrake","outcome":"pass","shown":"OK"})j")},
        TestRow{"HandbrakeIncomplete",
                TestKind::Handbrake,
                ButtonTestOutcome::HandbrakePassed,
                0,
                2,
                {3, 0, 0, 4},
                json::parse(R"j({"test":"handbrake","outcome":"incomplete","shown":"Incomplete!"})j")},
        TestRow{"SequentialFail",
                TestKind::Sequential,
                ButtonTestOutcome::Failed,
                -1,
                1,
                {0, 5, 2, 0},
                json::parse(R"j({"test":"sequential","outcome":"fail","shown":"FAIL","button":"+","step":"-",
                                "presses":5})j")},
        TestRow{"HandbrakeFail",
                TestKind::Handbrake,
                ButtonTestOutcome::Failed,
                -1,
                0,
                {2, 1, 1, 0},
                json::parse(R"j({"test":"handbrake","outcome":"fail","shown":"FAIL","button":"-","step":"(!)",
                                "presses":1})j")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAsSent, TheDataBytesOfTheCommand) {
  // Three bytes come before the data: 0x03, the low byte of the address and the length. The data
  // starts at index 3.
  const std::array<std::uint8_t, 11> command{0x03, 0x76, 0x08, 1, 0, 200, 100, 20, 0, 0, 0};
  EXPECT_EQ(WriteAsSent(0x8076, command, 8), (record::MemoryWrite{0x8076, {1, 0, 200, 100, 20, 0, 0, 0}}));
  // The address is taken from the argument, not from the command, which still holds 0x76 here.
  EXPECT_EQ(WriteAsSent(0x806A, command, 1), (record::MemoryWrite{0x806A, {1}}));
  // Five bytes less the three in front leave two, so a length of 8 is cut to what the command
  // really holds.
  EXPECT_EQ(WriteAsSent(0x8000, std::span(command).first(5), 8), (record::MemoryWrite{0x8000, {1, 0}}));
}

TEST(RunStartedData, OlderRecordOnlyWhenConverted) {
  record::UnitFacts f;
  f.vendorId = 0x1209;
  f.productId = 0xB695;
  f.firmwareVersion = 0x0105;
  f.serial = "537T15AB000123";
  f.handbrake = {200, 100, 20};
  // The whole object is compared, so an older_record key would fail here. The numbers are decimal:
  // 0x1209 is 4617, 0x0105 is 261.
  EXPECT_EQ(record::RunStartedData(f), json::parse(R"j({"vendor_id":4617,"product_id":46741,"boot_product_id":0,
      "firmware_version":261,"serial":"537T15AB000123","production_flags":0,
      "intensity":{"sequential":0,"handbrake":0},"sequential":{"up":0,"down":0},
      "handbrake":{"rest":200,"trigger":100,"end":20},"older_record_converted":false})j"));
  f.serial.reset();
  // Setting this optional does two things: it turns older_record_converted to true and adds the
  // older_record object.
  f.olderRecord = record::HandbrakePositions{190, 120, 30};
  const json d = record::RunStartedData(f);
  EXPECT_TRUE(d["serial"].is_null());
  EXPECT_EQ(d["older_record_converted"], true);
  EXPECT_EQ(d["older_record"], json::parse(R"j({"rest":190,"trigger":120,"end":30})j"));
}

}  // namespace
