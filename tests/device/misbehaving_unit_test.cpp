// The tool against units that misbehave, one fault mode per case, through the real transport on
// the virtual clock. Every case has the same shape: the tool meets the fault (at connection or in
// the middle of a run, with a save where one can be made), then the unit behaves again, then it is
// plugged in afresh. Throughout, every timer tick must stay within the pacing the program owes
// (a poll tick that queues nothing only sleeps its 2 ms), and the unit's memory may change only
// where a save meant to write, with the values it meant; after each recovery a save must land.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <set>
#include <utility>

#include "protocol/memory_map.h"
#include "tests/support/unit_fixture.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A dialog whose timer ticks are timed on the virtual clock, with the 100 ms pacing pauses each
// tick took counted (the fixture's sleep hook counts them).
class TimedDialog : public CZelvaneDlg {
 public:
  explicit TimedDialog(const HeadlessHost& host) : host_(host) {}
  struct Tick {
    UINT_PTR id;
    std::uint32_t ms;
    int pacingPauses;
  };
  void OnTimer(UINT_PTR id) override {
    const int pausesBefore = pacingPauses;
    const std::uint32_t start = host_.timeGetTime();
    CZelvaneDlg::OnTimer(id);
    ticks.push_back({id, host_.timeGetTime() - start, pacingPauses - pausesBefore});
  }
  std::vector<Tick> ticks;
  int pacingPauses = 0;

 private:
  const HeadlessHost& host_;
};

struct FaultCase {
  const char* name;
  vunit::Fault fault;
  bool fromStart;  // on before the tool connects, else once the post-connect reads are done
  bool settles;    // the unit's counts come level with the tool's, so a sleep may wait for them
  bool replug;     // the connection does not outlive the fault: recovery starts with a new plug
  int n = 0;       // for unplug-after-writes
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

const FaultCase kCases[] = {
    {"Flood", vunit::Fault::Flood, true, false, false},
    {"StrayReplies", vunit::Fault::StrayReplies, true, true, false},
    {"UnknownIds", vunit::Fault::UnknownIds, true, true, false},
    {"ShortReports", vunit::Fault::ShortReports, true, true, false},
    {"LongReports", vunit::Fault::LongReports, true, true, false},
    {"LyingDescriptor", vunit::Fault::LyingDescriptor, true, true, false},
    {"StopReading", vunit::Fault::StopReading, true, false, false},
    {"StopSendingMidRun", vunit::Fault::StopSending, false, false, false},
    {"StopSendingFromPlugIn", vunit::Fault::StopSending, true, true, true},
    {"UnplugInTheMiddleOfASave", vunit::Fault::UnplugAfterWrites, true, true, true, 2},
    {"NoSerialReply", vunit::Fault::NoSerialReply, true, true, false},
};

using Image = vunit::NonVolatileMemory;

class MisbehavingUnitTest : public UnitFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  MisbehavingUnitTest() {
    auto timed = std::make_unique<TimedDialog>(host);
    dialog = timed.get();
    dlg = std::move(timed);
    host.SetSleepHook([this](unsigned ms) {
      if (ms == 100) ++dialog->pacingPauses;
      if (settling) Settle();
    });
  }

  void TearDown() override {
    ExpectStoredValuesTakenInAreTrue();
    for (const auto& t : dialog->ticks) {
      if (t.id == kTimerPoll && t.pacingPauses == 0) {
        EXPECT_LE(t.ms, 2u) << "a poll tick that queued nothing took " << t.ms << " ms";
      }
      EXPECT_LE(t.ms, 100u * t.pacingPauses + 100u)
          << "timer " << t.id << " blocked " << t.ms << " ms for " << t.pacingPauses << " paced reports";
    }
  }

  // One live report from the unit. A unit that holds reports back or floods around them gets a
  // little real time to deliver, never a wait that could fail.
  void Emit() {
    if (settling && !unit->ActiveFaults().On(vunit::Fault::StopSending)) return EmitLive(*unit);
    unit->EmitLiveReport();
    std::this_thread::sleep_for(5ms);
  }
  // Captures a little of the lever's travel in the Calibrate Sequential step, well clear of the
  // ends of the scale so that the intensity stays where the step put it.
  void Capture() {
    if (host.GetCheck(IDC_STEP_CALIB_SEQUENTIAL) != BST_CHECKED) {
      ASSERT_TRUE(host.Click(IDC_STEP_CALIB_SEQUENTIAL));
    }
    host.RunFor(1400);  // past the mute window of the step just entered
    for (double t : {0.45, 0.55, 0.5}) {
      unit->SetLever(t);
      Emit();
      host.RunFor(30);
    }
  }
  // NEXT / SAVE, when the tool takes it; records what a sequential save means to write: the
  // intensity code in force in the unit, the saved marker, the thresholds and the flags with the
  // save's bits added to those the unit holds.
  bool Save() {
    const std::uint8_t code = unit->Status().intensity;
    const std::uint8_t flags = unit->NonVolatile()[memmap::kProductionFlags - 0x8000];
    const std::uint8_t up = dlg->m_byUpPos, down = dlg->m_byDownPos;
    if (!host.Click(IDC_NEXT_SAVE)) return false;
    meant[memmap::kSequentialCodeStandard] = code;
    meant[memmap::kSequentialSaved] = memmap::kSavedMarker;
    meant[memmap::kSequentialThresholds] = up;
    meant[memmap::kSequentialThresholds + 1] = down;
    meant[memmap::kProductionFlags] = static_cast<std::uint8_t>(flags | flags::kSequentialSave);
    heldThresholds.insert({up, down});
    heldSequentialCodes.insert(code);
    host.RunFor(1000);
    return true;
  }
  // Every byte that differs from the start is one a save meant to write, with its value.
  void ExpectOnlyMeantChanges(const char* when) const {
    const Image now = unit->NonVolatile();
    for (int i = 0; i < 256; ++i) {
      if (now[i] == before[i]) continue;
      const auto it = meant.find(0x8000 + i);
      EXPECT_TRUE(it != meant.end() && it->second == now[i])
          << when << ": 0x" << std::hex << 0x8000 + i << " changed from 0x" << int(before[i]) << " to 0x" << int(now[i])
          << (it == meant.end() ? ", never meant" : ", meant otherwise");
    }
  }
  void ExpectSaveLanded(const char* when) {
    ASSERT_TRUE(Save()) << when << ": NEXT / SAVE not taken";
    ExpectOnlyMeantChanges(when);
    const Image now = unit->NonVolatile();
    for (const auto& [address, value] : meant) EXPECT_EQ(now[address - 0x8000], value) << when << std::hex << address;
  }

  // Every stored value the tool took in (its traces name them) is one the unit held: a report that
  // arrived bent must not pass for what the unit stores.
  void ExpectStoredValuesTakenInAreTrue() const {
    for (const std::wstring& line : host.Traces()) {
      int a = 0, b = 0;
      if (std::swscanf(line.c_str(), L"Read-Back Calib.: Up=%d, Down=%d", &a, &b) == 2) {
        EXPECT_TRUE(heldThresholds.count({a, b})) << "thresholds taken in: " << a << ", " << b;
      } else if (std::swscanf(line.c_str(), L"Gain (Seq) = %d", &a) == 1) {
        EXPECT_TRUE(heldSequentialCodes.count(a)) << "sequential intensity code taken in: " << a;
      } else if (std::swscanf(line.c_str(), L"Gain (HB) = %d", &a) == 1) {
        EXPECT_EQ(a, before[memmap::kHandbrakeCodeStandard - 0x8000]) << "handbrake intensity code taken in";
      }
    }
  }

  // Lets the tool take in what a unit that did not settle left in flight; then sleeps wait again.
  void DrainUntilQuiet() {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!Quiet() && std::chrono::steady_clock::now() < deadline) {
      host.RunFor(30);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(Quiet()) << "the transport never came level with the unit";
    settling = true;
  }

  void PlugBackIn() {
    if (unit->Plugged()) UnplugUnit(*unit);
    host.BroadcastDeviceChange();
    host.RunFor(600);
    ASSERT_TRUE(unit->Plug()) << unit->LastError();
    host.BroadcastDeviceChange();
    host.RunFor(2500);  // the check, the connection, the post-connect reads and the step after them
  }

  void ExpectConnectedWithPostConnectReadsAnswered() {
    ASSERT_TRUE(dlg->m_bDeviceFound);
    ASSERT_EQ(ConnectedUnit(), unit);
    EXPECT_TRUE(ConnectedControlsEnabled(host));
    EXPECT_EQ(dlg->m_wBootPID, 0xB695);
    EXPECT_EQ(host.GetWindowText(IDC_LABEL_FIRMWARE), L"Firmware Version: 2.12");
    EXPECT_EQ(host.GetWindowText(IDC_SERIAL_EDIT), L"537T117B012345");
    EXPECT_EQ(dlg->m_byDevUpPos, unit->NonVolatile()[0x7E]);
  }

  TimedDialog* dialog = nullptr;
  vunit::VirtualUnit* unit = nullptr;
  bool settling = true;
  Image before{};
  std::map<int, std::uint8_t> meant;
  std::set<std::pair<int, int>> heldThresholds;  // every threshold pair and code the unit has stored
  std::set<int> heldSequentialCodes;
};

TEST_P(MisbehavingUnitTest, StaysResponsiveWritesOnlyWhatItMeansAndRecovers) {
  const FaultCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  // A flood comes in real time, 10,000 reports a second, at a tool slowed many times over by the
  // sanitizer: what that would measure is the sanitizer. The plain and ASan builds run it.
  if (c.fault == vunit::Fault::Flood) GTEST_SKIP() << "real-time flood under ThreadSanitizer";
#endif
  vunit::UnitOptions options = Options("unit1");
  options.preset = "calibrated";
  if (c.fromStart) options.faults.Set(c.fault, true);
  if (c.n > 0) options.faults.unplugAfterWrites = c.n;
  unit = &AddUnit(options);
  before = unit->NonVolatile();
  heldThresholds.insert({before[0x7E], before[0x7F]});
  heldSequentialCodes.insert(before[memmap::kSequentialCodeStandard - 0x8000]);
  settling = c.settles;

  // The fault meets the connection, the post-connect reads and a save.
  Start();
  host.RunFor(2500);
  if (!c.fromStart) unit->SetFault(c.fault, true);
  if (ConnectedUnit() == unit) {
    // The step entered again, a live report apart each time, so that its reads meet every turn
    // of a fault that takes turns.
    for (int k = 0; k < 4; ++k) {
      Emit();
      host.RunFor(30);
      ASSERT_TRUE(host.Click(IDC_STEP_CALIB_SEQUENTIAL));
    }
    Capture();
    if (c.fault != vunit::Fault::Flood) Save();  // a flood's reports outrun the intensity they carry
  }
  host.RunFor(500);
  ExpectOnlyMeantChanges("with the fault on");
  if (c.fault == vunit::Fault::UnplugAfterWrites) {
    EXPECT_FALSE(unit->Plugged()) << "the unit pulled itself out in the middle of the save";
  }

  // The unit behaves again.
  unit->SetFault(c.fault, false);
  if (!settling) DrainUntilQuiet();
  ExpectOnlyMeantChanges("once the unit behaves again");
  if (c.replug) {
    PlugBackIn();
    ExpectConnectedWithPostConnectReadsAnswered();
  } else {
    ASSERT_EQ(ConnectedUnit(), unit) << "the connection outlived the fault";
  }
  Capture();
  ExpectSaveLanded("once the unit behaves again");

  // Plugged in afresh.
  PlugBackIn();
  ExpectConnectedWithPostConnectReadsAnswered();
  Capture();
  ExpectSaveLanded("plugged in afresh");
}

INSTANTIATE_TEST_SUITE_P(Faults, MisbehavingUnitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
