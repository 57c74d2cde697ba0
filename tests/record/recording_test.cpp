// Whole runs recorded against a virtual unit through the real transport: the recorded events are
// compared whole with what the run wrote into the unit, and a record that cannot be written
// leaves the dialog working, tells the operator once, and loses nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "protocol/handbrake_record.h"
#include "record/recorder.h"
#include "tests/record/record_faults.h"
#include "tests/record/record_test_support.h"
#include "tests/support/whole_run_fixture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the whole-run fixture with a recorder attached to its dialog. Each test drives the dialog
// and then compares the stored events with the unit's memory and with the reports it received.
class RecordedRunTest : public WholeRunFixture {
 protected:
  // The fault does nothing until Break is called, so the default is of no consequence to tests
  // that record normally.
  explicit RecordedRunTest(Fault fault = Fault::Locked) : faulty(fault) {}

  void SetUp() override {
    recorder = faulty.MakeRecorder();
    // Attached before the base SetUp, during which the unit connects. Later, run_started would
    // already have been passed over.
    dlg->UseRecorder(recorder.get());
    WholeRunFixture::SetUp();
  }
  void TearDown() override {
    // The dialog holds a plain pointer to the recorder, so it has to go first.
    dlg.reset();
    recorder.reset();
  }

  // Unplugs the unit, lets the dialog see it, and reads what was recorded.
  std::vector<record::StoredEvent> EndAndRead() {
    // The unplugging is what ends the run: the dialog needs the 600 ms to notice it and record
    // run_ended, and only then is it worth waiting for the writer.
    UnplugUnit(*unit);
    host.RunFor(600);
    EXPECT_FALSE(dlg->m_bDeviceFound);
    EXPECT_TRUE(recorder->WaitWritten(10s));
    const auto rows = ReadFile(faulty.path);
    EXPECT_EQ(record::VerifyChains(rows), "");
    return rows;
  }

  static std::vector<std::string> Types(const std::vector<record::StoredEvent>& rows) {
    std::vector<std::string> types;
    for (const auto& r : rows) types.push_back(r.event.type);
    return types;
  }

  // Expected values come from before, the unit's memory as it was ahead of the run, so a wrong
  // read by the dialog shows up. Only the boot product id and the firmware version are taken from
  // the dialog itself.
  json RunStartedAsInTheUnit() const {
    // The image starts at address 0x8000, so 0x806A is index 0x6A.
    auto at = [this](int address) { return before[static_cast<std::size_t>(address - 0x8000)]; };
    const hbrecord::Positions hb = hbrecord::Read(std::span<const std::uint8_t, 8>(before.data() + 0x76, 8));
    return {{"vendor_id", kVendorId},
            {"product_id", kProductId},
            {"boot_product_id", dlg->m_wBootPID},
            {"firmware_version", dlg->m_nFirmwareVersion},
            {"serial", nullptr},
            {"production_flags", 0},
            {"intensity", {{"sequential", at(0x806A)}, {"handbrake", at(0x8074)}}},
            {"sequential", {{"up", at(0x807E)}, {"down", at(0x807F)}}},
            {"handbrake", {{"rest", hb.rest}, {"trigger", hb.trigger}, {"end", hb.end}}},
            {"older_record_converted", false}};
  }

  static json Write(int address, std::vector<std::uint8_t> bytes) {
    return {{"address", address}, {"bytes", record::Hex(bytes.data(), bytes.size())}};
  }
  // The order of the writes is part of what is checked: the flags byte at 0x8007 goes last, after
  // the values it speaks for. The parameter before is that byte's earlier value and hides the
  // fixture's memory image of the same name.
  static json SequentialSaved(const Saved& s, int before, int after) {
    return {{"kind", "sequential"},
            {"intensity_code", s.gainCode},
            {"positions", {{"up", s.up}, {"down", s.down}}},
            {"flags_before", before},
            {"flags_after", after},
            {"writes",
             {Write(0x806A, {s.gainCode}), Write(0x8069, {0x3F}), Write(0x807E, {s.up, s.down}),
              Write(0x8007, {static_cast<std::uint8_t>(after)})}}};
  }
  static json HandbrakeSaved(const Saved& s, int before, int after) {
    // The three positions are packed into the stored record, which goes out as one write at
    // 0x8076. The event holds both forms.
    const hbrecord::Record r = hbrecord::Build({s.rest, s.trigger, s.end});
    return {{"kind", "handbrake"},
            {"intensity_code", s.gainCode},
            {"positions", {{"rest", s.rest}, {"trigger", s.trigger}, {"end", s.end}}},
            {"flags_before", before},
            {"flags_after", after},
            {"writes",
             {Write(0x8074, {s.gainCode}), Write(0x8071, {0x3F}), Write(0x8076, {r.begin(), r.end()}),
              Write(0x8007, {static_cast<std::uint8_t>(after)})}}};
  }

  // Every write a calibration_saved event holds is one the unit received, in the same order.
  void ExpectWritesAsTheUnitReceivedThem(const std::vector<record::StoredEvent>& rows) {
    std::vector<json> received;
    for (const vunit::Report& r : unit->ReceivedReports()) {
      // Byte 1 marks a memory write, byte 2 is the low byte of the address, byte 3 the length, and
      // the data starts at byte 4. Shorter reports and other commands are passed over.
      if (r.size() < 4 || r[1] != 0x03) continue;
      // A report carries at most 8 data bytes, so a larger length is capped.
      const std::vector<std::uint8_t> data(r.begin() + 4, r.begin() + 4 + std::min<int>(r[3], 8));
      received.push_back(Write(0x8000 | r[2], data));
    }
    // Moves forward only, over the whole run. Writes that belong to no event may lie in between,
    // but a recorded write out of order, or one report used for two recorded writes, fails.
    std::size_t next = 0;
    for (const auto& row : rows) {
      if (row.event.type != "calibration_saved") continue;
      for (const json& w : row.event.data["writes"]) {
        while (next < received.size() && received[next] != w) ++next;
        ASSERT_LT(next, received.size()) << "recorded but not received: " << w;
        ++next;
      }
    }
  }

  FaultyRecord faulty;
  std::unique_ptr<record::Recorder> recorder;
};

TEST_F(RecordedRunTest, WholeRunEndingOk) {
  // Drops what was received while connecting, so the comparison at the end sees the writes of this
  // run alone.
  unit->ClearReceivedReports();
  Saved seq{}, hb{};
  CalibrateSequential(seq);
  PressCycles(vunit::Button::Minus, 5);
  PressCycles(vunit::Button::Plus, 5);
  CalibrateAndTestHandbrake(hb);
  ASSERT_EQ(dlg->m_nResult, 1);
  const auto rows = EndAndRead();

  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "calibration_saved", "test_result",
                                                   "calibration_saved", "test_result", "run_ended"}));
  EXPECT_EQ(rows[0].event.data, RunStartedAsInTheUnit());
  EXPECT_EQ(rows[1].event.data, SequentialSaved(seq, 0x00, 0x0A));
  EXPECT_EQ(rows[2].event.data, json::parse(R"j({"test":"sequential","outcome":"pass","shown":null})j"));
  // The flags were left at 0x0A by the sequential save and start here at 0x08: passing the
  // sequential test cleared 0x02. This save adds 0x50, giving 0x58, and the passed handbrake test
  // clears 0x10, which leaves the 0x48 expected below.
  EXPECT_EQ(rows[3].event.data, HandbrakeSaved(hb, 0x08, 0x58));
  EXPECT_EQ(rows[4].event.data, json::parse(R"j({"test":"handbrake","outcome":"pass","shown":"OK"})j"));
  EXPECT_EQ(rows[5].event.data, json::parse(R"j({"reason":"unplugged"})j"));
  ExpectWritesAsTheUnitReceivedThem(rows);
  EXPECT_EQ(unit->NonVolatile(), Expected(0x48, seq, hb)) << "the unit as the run left it";
  for (const auto& row : rows) {
    EXPECT_EQ(row.event.run_id, rows[0].event.run_id);
    EXPECT_EQ(row.event.station, "bench-t");
  }
  EXPECT_TRUE(host.MessageBoxes().empty());
}

TEST_F(RecordedRunTest, SkippedSequentialTestRecordsIncomplete) {
  Saved seq{}, hb{};
  CalibrateSequential(seq);
  // Goes on to the handbrake without pressing through the sequential test, so no test_result is
  // recorded for it.
  ASSERT_TRUE(host.Click(IDC_STEP_CALIB_HANDBRAKE));
  CalibrateAndTestHandbrake(hb);
  const auto rows = EndAndRead();
  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "calibration_saved", "calibration_saved",
                                                   "test_result", "run_ended"}));
  EXPECT_EQ(rows[1].event.data, SequentialSaved(seq, 0x00, 0x0A));
  // Bit 0x02 is still set because the sequential test was skipped: 0x0A becomes 0x5A, and the unit
  // ends at 0x4A instead of 0x48. That is why a handbrake test pressed through correctly counts as
  // incomplete.
  EXPECT_EQ(rows[2].event.data, HandbrakeSaved(hb, 0x0A, 0x5A));
  EXPECT_EQ(rows[3].event.data, json::parse(R"j({"test":"handbrake","outcome":"incomplete","shown":"Incomplete!"})j"));
  EXPECT_EQ(unit->NonVolatile(), Expected(0x4A, seq, hb));
}

TEST_F(RecordedRunTest, ButtonOutOfTurnRecordsFailWithTheButtonAndTheStep) {
  Saved seq{};
  CalibrateSequential(seq);
  PressPlusOutOfTurn();
  ASSERT_EQ(dlg->m_nResult, -1);
  const auto rows = EndAndRead();
  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "calibration_saved", "test_result", "run_ended"}));
  // button is the one pressed and step the one whose turn it was.
  EXPECT_EQ(rows[2].event.data, json::parse(R"j({"test":"sequential","outcome":"fail","shown":"FAIL","button":"+",
                                                 "step":"-","presses":5})j"));
}

TEST_F(RecordedRunTest, ClosingTheWindowEndsTheRun) {
  // EndAndRead is not used here, since it unplugs the unit and the run has to end by the window
  // alone.
  host.RequestClose();
  ASSERT_TRUE(recorder->WaitWritten(10s));
  const auto rows = ReadFile(faulty.path);
  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "run_ended"}));
  EXPECT_EQ(rows[1].event.data, json::parse(R"j({"reason":"window_closed"})j"));
}

TEST_F(RecordedRunTest, SerialNumberWrittenAsTheUnitHoldsIt) {
  ASSERT_TRUE(dlg->ValidateSerialNumber(L"537T15AB000123"));
  // The event is recorded once the number has been read back, so the unit must stay plugged in
  // until then.
  host.RunFor(1000);  // the read-back
  const auto rows = EndAndRead();
  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "serial_number_written", "run_ended"}));
  const auto nv = unit->NonVolatile();
  // Compared with the four bytes at offset 3 of the unit's own memory, not with an encoding worked
  // out by the test.
  EXPECT_EQ(rows[1].event.data, (json{{"serial", "537T15AB000123"}, {"bytes", record::Hex(nv.data() + 3, 4)}}));
  EXPECT_EQ(nv[0x07], 0x01) << "the serial number's flag";
}

class OlderRecordRunTest : public RecordedRunTest {
 protected:
  // Set in the constructor because the base SetUp connects the unit, and by then the preset must
  // be chosen.
  OlderRecordRunTest() { preset = "older-record"; }
};

TEST_F(OlderRecordRunTest, RunStartedHoldsTheOlderRecordAsReadAndTheRewriteAsReadBack) {
  const auto rows = EndAndRead();
  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "run_ended"}));
  const json& d = rows[0].event.data;
  EXPECT_EQ(d["older_record_converted"], true);
  // The older layout keeps its three positions as single bytes at 0x78, 0x79 and 0x7A. They are
  // read from the image taken before the rewrite.
  EXPECT_EQ(d["older_record"], (json{{"rest", before[0x78]}, {"trigger", before[0x79]}, {"end", before[0x7A]}}));
  const hbrecord::Positions now =
      hbrecord::Read(std::span<const std::uint8_t, 8>(unit->NonVolatile().data() + 0x76, 8));
  EXPECT_EQ(d["handbrake"], (json{{"rest", now.rest}, {"trigger", now.trigger}, {"end", now.end}}));
  EXPECT_EQ(d["serial"], "537T117B012345");
  EXPECT_NE(before[0x76], unit->NonVolatile()[0x76]) << "the record was rewritten in the current layout";
}

class RecordFaultRunTest : public RecordedRunTest, public ::testing::WithParamInterface<Fault> {
 protected:
  // Breaks the file in the constructor, ahead of SetUp, where the recorder is made. The run is
  // thus unrecorded from its first event on.
  RecordFaultRunTest() : RecordedRunTest(GetParam()) { faulty.Break(); }
};

TEST_P(RecordFaultRunTest, DialogGoesOnTellsOnceAndRecordsEachEventOnce) {
  if (!faulty.heldToPermissions) GTEST_SKIP() << "cannot hold root to file permissions here";
  Saved seq{};
  CalibrateSequential(seq);  // the dialog works on while the record fails
  // The limit is on the real clock because the writer thread runs on it. The short RunFor steps
  // let the dialog pick up the problem and show it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host.MessageBoxes().empty() && std::chrono::steady_clock::now() < deadline) host.RunFor(30);
  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  EXPECT_EQ(host.MessageBoxes()[0].caption, kWindowTitle);
  const std::wstring& text = host.MessageBoxes()[0].text;
  EXPECT_TRUE(text.starts_with(L"The production record ")) << text;
  EXPECT_NE(text.find(FaultWhy(GetParam())), std::wstring::npos) << text;
  PressCycles(vunit::Button::Minus, 5);
  PressCycles(vunit::Button::Plus, 5);
  ASSERT_EQ(host.GetCheck(IDC_STEP_CALIB_HANDBRAKE), platform::BST_CHECKED) << "the test passed while unrecorded";
  // Real time for the writer to fail again, followed by time for the dialog, in which a second
  // message would appear.
  std::this_thread::sleep_for(100ms);  // the writer tries again meanwhile
  host.RunFor(100);
  EXPECT_EQ(host.MessageBoxes().size(), 1u) << "one message per cause";

  faulty.Mend();
  const auto rows = EndAndRead();
  // The calibration and the test took place while the file could not be written, yet both are here
  // and in order.
  ASSERT_EQ(Types(rows), (std::vector<std::string>{"run_started", "calibration_saved", "test_result", "run_ended"}));
  EXPECT_EQ(rows[1].event.data, SequentialSaved(seq, 0x00, 0x0A));
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.event.event_id);
  EXPECT_EQ(ids.size(), rows.size());
  EXPECT_EQ(host.MessageBoxes().size(), 1u);
}

TEST_P(RecordFaultRunTest, ClosingTheWindowWhileTheRecordFailsTellsWhatIsNotWritten) {
  if (!faulty.heldToPermissions) GTEST_SKIP() << "cannot hold root to file permissions here";
  Saved seq{};
  CalibrateSequential(seq);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host.MessageBoxes().empty() && std::chrono::steady_clock::now() < deadline) host.RunFor(30);
  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  host.RequestClose();
  ASSERT_EQ(host.MessageBoxes().size(), 2u) << "the close tells what is still not written";
  const std::wstring& text = host.MessageBoxes()[1].text;
  // The three are run_started, calibration_saved and the run_ended that closing the window adds.
  // The fault is not mended, so none of them reaches the file.
  EXPECT_TRUE(text.starts_with(L"3 event(s) of this session could not be written to the production record ")) << text;
  EXPECT_EQ(host.MessageBoxes()[1].caption, kWindowTitle);
}

INSTANTIATE_TEST_SUITE_P(Causes, RecordFaultRunTest, ::testing::Values(Fault::ReadOnly, Fault::Full, Fault::Locked),
                         [](const auto& info) { return std::string(FaultName(info.param)); });

}  // namespace
