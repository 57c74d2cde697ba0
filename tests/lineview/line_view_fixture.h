#pragma once
// A line made by hand for the line view's figures, written into a SQLite record through
// record::Store the way the Recorder writes a bench's runs (the same events go to a PostgreSQL
// server through record::Uploader). Two stations in Prague, A (tool 1.12, operator ann) and B (tool
// 1.13, operator bob); every figure the tests expect of it is worked out below by hand.
//
// 1. The handbrake trigger's control chart: 54 runs s00..s53 at A, an hour apart from
//    2026-12-01T00:00Z, firmware 2.12 (0x020C), each saving a handbrake calibration whose trigger is
//    kTriggerSeries[i], then passing. Before them, on 2026-11-20: o1 and o2 at A with firmware 1.02
//    (0x0102) saving triggers 90 and 91, o3 at B with firmware 2.12 saving 110.
//
//    The first 25 saves, i = 0..24, are 100 + {0, 2, 0, -2}[i % 4]: 13 of 100, 6 of 102, 6 of 98.
//      centre = 2500 / 25 = 100; every moving range is 2, so MR-bar = 48 / 24 = 2;
//      sigma_within = 2 / 1.128 = 1.773050; I chart: UCL = 100 + 3 * 1.773050 = 105.319149,
//      LCL = 94.680851; MR chart: UCL = 3.267 * 2 = 6.534.
//      Zones: 1 sigma (98.227, 101.773), 2 sigma (96.454, 103.546), 3 sigma (94.681, 105.319).
//      In the baseline no rule breaks: 102 and 98 lie beyond 1 sigma, but at most two of any five
//      on one side, and every other point is on the centre (no run of 8).
//    The saves after them, each pattern well apart from the others:
//      s26 = 106 > 105.319: rule 1 (its window of 3 holds 100, 100, 106: one beyond 2 sigma).
//      s30 = 104, s31 = 100, s32 = 104: two of three beyond 2 sigma above: rule 2 at s32 (not at
//        s30, whose window 100, 100, 104 has one).
//      s36 = 98, s37 = 98, s38 = 100, s39 = 98, s40 = 98: four of five beyond 1 sigma below:
//        rule 3 at s40 (s39's window 100, 98, 98, 100, 98 has three).
//      s42..s49 = 101: eight above the centre within 1 sigma: rule 4 at s49 (s48's eight include
//        s41 = 100, on the centre).
//      s51 = 103 (beyond 1 sigma only), s52 = 96 (beyond 2 sigma below, not 3): the moving range
//        |96 - 103| = 7 > 6.534 is the only one above its UCL (s26's and s27's are 6).
//    Capability of s00..s24 against line-limits-handbrake_trigger = 90 106 (mean 100):
//      Cp  = 16 / (6 * 1.773050) = 1.504          Cpk = min(6, 10) / (3 * 1.773050) = 1.128
//      s = sqrt(12 * 2^2 / 24) = sqrt(2) = 1.414214
//      Pp  = 16 / (6 * 1.414214) = 1.885618       Ppk = 6 / (3 * 1.414214) = 1.414214
//    Histogram of s00..s24 with the limits: integers 90..106 (17), round(sqrt(25)) = 5 bins, width
//      ceil(17 / 5) = 4: 90-93: 0, 94-97: 0, 98-101: 19, 102-105: 6, 106-109: 0.
//    line-baseline = s00..s07's starts (100, 102, 100, 98, 100, 102, 100, 98): centre 800 / 8 = 100,
//      seven moving ranges of 2: MR-bar 2; the same limits from 8 saves, whatever the window.
//    o1, o2 alone (firmware 1.02): centre 90.5, MR-bar 1.
//
// 2. The day of 2026-12-15 (Prague, UTC+1: the day is 2026-12-14T23:00Z to 2026-12-15T23:00Z),
//    shifts 06:00 14:00 22:00; "now" is kNow, 12:30Z (13:30 there), in the shift 06:00-14:00 that
//    began at 05:00Z. Tests: s sequential, h handbrake; "+"@"-" is button "+" pressed out of turn at
//    step "-".
//      x1 B 12-14 22:30Z V1  s fail "+"@"-"     (23:30 on the 14th there: yesterday)
//      a1 A 12-14 23:30Z U6  s fail "-"@"+"     (00:30 on the 15th: today, before the shift)
//      b1 B 05:10Z V1  s fail "+"@"-"           (V1's retest)
//      a2 A 05:30Z U1  s fail "+"@"-"
//      a3 A 06:00Z U1  s pass, h pass           (U1's retest)
//      b2 B 06:10Z V2  s pass, h pass
//      a4 A 07:00Z U2  s pass, h Incomplete!
//      a5 A 08:00Z U3  s fail "+"@"-"
//      a6 A 09:00Z U4  s pass, h fail "(!)"@"+"
//      a7 A 09:30Z U8  s pass, h FAIL           (no button)
//      a8 A 10:00Z U5  s pass, h pass
//      b3 B 11:00Z V3  s pass, h Incomplete!
//      a9 A 12:20Z U7  s pass, and the handbrake test under way: no run_ended (12:20, 12:21)
//      b4 B 12:20Z -   serial V4 written, s pass, h pass, ended 12:24Z
//    Yield of the day: A 9 tested runs (a9 counts: its sequential test passed), 2 passed, units U6 U1
//      U2 U3 U4 U8 U5 U7 = 8, passed units U1 U5 = 2, first pass U5 = 1 (12.5 %), retests a3 = 1.
//      B 4 runs, 2 passed, units V2 V3 V4 = 3 (V1's first run was yesterday), passed 2, first pass
//      2 (66.7 %), retests b1 = 1. The line: 13, 4, 11, 4, 3, 2.
//    Failures of the day (a9 is under way, no failure yet): "+"@"-" a2 a5 b1 = 3, h Incomplete! a4
//      b3 = 2, then 1 each in byte order: h "(!)"@"+" a6, h FAIL a7, s "-"@"+" a1; 8 in all: shares
//      .375, .25, .125 x3; cumulative .375 .625 .75 .875 1. FAIL 6 (A 5, B 1), Incomplete! 2 (1, 1).
//    The board counts a run once it has settled (ended, or quiet for the silent time): at kNow a9 is
//      not, so A's tile has 7 units, first pass 1 (14.3 %), and "testing" for its result.
//    The board at kNow, failures since 05:00Z, top three by runs, then result, test, button, step:
//      A: "+"@"-" 2, h FAIL 1 (button "" sorts first), h "(!)"@"+" 1 (h Incomplete! is the fourth);
//      B: "+"@"-" 1, h Incomplete! 1. A is connected (last event 12:21Z, 9 minutes before, no
//      run_ended), B idle (ended 12:24Z); silent after 15 minutes: A at 12:36:01Z, B at 12:39:01Z.
//    Output per hour of the day (tested, passed): 12-14 23:00Z 1 0; 05:00Z 2 0; 06:00Z 2 2; 07:00Z
//      1 0; 08:00Z 1 0; 09:00Z 2 0; 10:00Z 1 1; 11:00Z 1 0; 12:00Z 2 1.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineview/figures.h"
#include "lineview/line_config.h"
#include "record/event.h"
#include "record/facts.h"
#include "record/store.h"
#include "record/uuid.h"
#include "records/record_source.h"
#include "records/run_rules.h"

namespace line_fixture {

inline constexpr const char* kZone = "Europe/Prague";
inline constexpr int kOldFirmware = 0x0102;                   // "1.02"
inline constexpr int kNewFirmware = 0x020C;                   // "2.12"
inline constexpr int kRest = 10, kEnd = 240, kIntensity = 5;  // every save's other values

inline std::int64_t At(const char* utc) { return *records::ParseUtcTime(utc); }
inline records::TimeArg Moment(const char* utc) { return records::TimeArg{At(utc), false}; }
inline const std::int64_t kNow = At("2026-12-15T12:30");
inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kHourMs = 60 * kMinuteMs;

// The handbrake trigger saved by s00..s53 (worked out above).
inline constexpr std::array<int, 54> kTriggerSeries{100, 102, 100, 98,  100, 102, 100, 98,  100, 102, 100,
                                                    98,  100, 102, 100, 98,  100, 102,                      // s00-s17
                                                    100, 98,  100, 102, 100, 98,  100,                      // s18-s24
                                                    100, 106, 100, 100, 100, 104, 100, 104, 100, 100, 100,  // s25-s35
                                                    98,  98,  100, 98,  98,  100,                           // s36-s41
                                                    101, 101, 101, 101, 101, 101, 101, 101,                 // s42-s49
                                                    100, 103, 96,  100};                                    // s50-s53

struct LineTest {
  bool handbrake = false;
  record::TestOutcome outcome = record::TestOutcome::Pass;
  int button = -1, step = -1;  // on fail: 0 "-", 1 "+", 2 "(!)"; -1 none
};
inline const LineTest kSeqPass{false, record::TestOutcome::Pass, -1, -1};
inline const LineTest kHbPass{true, record::TestOutcome::Pass, -1, -1};
inline const LineTest kHbIncomplete{true, record::TestOutcome::Incomplete, -1, -1};
inline LineTest SeqFail(int button, int step) { return {false, record::TestOutcome::Fail, button, step}; }
inline LineTest HbFail(int button = -1, int step = -1) { return {true, record::TestOutcome::Fail, button, step}; }

struct LineRun {
  std::string run_id, station;
  std::int64_t started_ms = 0;
  std::optional<std::string> serial;  // read at its start
  std::vector<LineTest> tests;
  std::optional<int> trigger;  // a handbrake calibration saved with this trigger
  int firmware = kNewFirmware;
  std::optional<std::string> serial_written;
  bool ended = true;
};

inline std::string ToolVersion(const std::string& station) { return station == "A" ? "1.12" : "1.13"; }
inline std::string OperatorOf(const std::string& station) { return station == "A" ? "ann" : "bob"; }

// The run's events as the Recorder writes them, a minute apart: run_started, the serial written,
// the calibration saved, each test, run_ended.
inline std::vector<record::Event> RunEvents(const LineRun& run) {
  std::vector<record::Event> events;
  std::int64_t t = run.started_ms;
  const auto add = [&](std::string_view type, nlohmann::json data) {
    record::Event e;
    e.event_id = record::NewUuidV7(t);
    e.run_id = run.run_id;
    e.station = run.station;
    e.time_ms = t;
    e.time_zone = kZone;
    e.tool_version = ToolVersion(run.station);
    e.tool_build = "test";
    e.operator_name = OperatorOf(run.station);
    e.type = type;
    e.data = std::move(data);
    events.push_back(std::move(e));
    t += kMinuteMs;
  };
  record::UnitFacts unit;
  unit.vendorId = 0x1209;
  unit.firmwareVersion = run.firmware;
  unit.serial = run.serial;
  add(record::kRunStarted, record::RunStartedData(unit));
  if (run.serial_written) {
    add(record::kSerialNumberWritten, record::SerialNumberWrittenData(*run.serial_written, {0x56, 0x34}));
  }
  if (run.trigger) {
    record::CalibrationFacts save;
    save.handbrake = true;
    save.intensityCode = kIntensity;
    save.positions = {kRest, *run.trigger, kEnd};
    add(record::kCalibrationSaved, record::CalibrationSavedData(save));
  }
  for (const LineTest& test : run.tests) {
    record::TestFacts facts;
    facts.handbrake = test.handbrake;
    facts.outcome = test.outcome;
    facts.button = test.button;
    facts.expectedButton = test.step;
    add(record::kTestResult, record::TestResultData(facts));
  }
  if (run.ended) add(record::kRunEnded, record::RunEndedData(record::EndReason::Unplugged));
  return events;
}

inline std::string Serial(const char* prefix, std::size_t n) {
  return prefix + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

inline LineRun Run(std::string run_id, std::string station, std::int64_t started_ms, std::optional<std::string> serial,
                   std::vector<LineTest> tests) {
  LineRun run;
  run.run_id = std::move(run_id), run.station = std::move(station), run.started_ms = started_ms;
  run.serial = std::move(serial), run.tests = std::move(tests);
  return run;
}
inline LineRun Saving(LineRun run, int trigger, int firmware = kNewFirmware) {
  run.trigger = trigger, run.firmware = firmware;
  return run;
}

// The line: its runs in the order they were written.
inline std::vector<LineRun> Line() {
  std::vector<LineRun> line{
      Saving(Run("o1", "A", At("2026-11-20T08:00"), "G1", {kHbPass}), 90, kOldFirmware),
      Saving(Run("o2", "A", At("2026-11-20T09:00"), "G2", {kHbPass}), 91, kOldFirmware),
      Saving(Run("o3", "B", At("2026-11-20T10:00"), "G3", {kHbPass}), 110),
  };
  for (std::size_t i = 0; i < kTriggerSeries.size(); ++i) {
    const std::int64_t start = At("2026-12-01T00:00") + static_cast<std::int64_t>(i) * kHourMs;
    line.push_back(Saving(Run(Serial("s", i), "A", start, Serial("H", i), {kHbPass}), kTriggerSeries[i]));
  }
  LineRun a9 = Run("a9", "A", At("2026-12-15T12:20"), "U7", {kSeqPass});
  a9.ended = false;
  LineRun b4 = Run("b4", "B", At("2026-12-15T12:20"), std::nullopt, {kSeqPass, kHbPass});
  b4.serial_written = "V4";
  const LineRun day[] = {
      Run("x1", "B", At("2026-12-14T22:30"), "V1", {SeqFail(1, 0)}),
      Run("a1", "A", At("2026-12-14T23:30"), "U6", {SeqFail(0, 1)}),
      Run("b1", "B", At("2026-12-15T05:10"), "V1", {SeqFail(1, 0)}),
      Run("a2", "A", At("2026-12-15T05:30"), "U1", {SeqFail(1, 0)}),
      Run("a3", "A", At("2026-12-15T06:00"), "U1", {kSeqPass, kHbPass}),
      Run("b2", "B", At("2026-12-15T06:10"), "V2", {kSeqPass, kHbPass}),
      Run("a4", "A", At("2026-12-15T07:00"), "U2", {kSeqPass, kHbIncomplete}),
      Run("a5", "A", At("2026-12-15T08:00"), "U3", {SeqFail(1, 0)}),
      Run("a6", "A", At("2026-12-15T09:00"), "U4", {kSeqPass, HbFail(2, 1)}),
      Run("a7", "A", At("2026-12-15T09:30"), "U8", {kSeqPass, HbFail()}),
      Run("a8", "A", At("2026-12-15T10:00"), "U5", {kSeqPass, kHbPass}),
      Run("b3", "B", At("2026-12-15T11:00"), "V3", {kSeqPass, kHbIncomplete}),
      a9,
      b4,
  };
  line.insert(line.end(), std::begin(day), std::end(day));
  return line;
}

// Writes the runs into the record file at path (made when missing); false when it cannot.
inline bool WriteLine(const std::string& path, const std::vector<LineRun>& runs) {
  record::StoreResult result;
  auto store = record::Store::Open(path, result);
  if (!store) return false;
  for (const LineRun& run : runs) {
    auto events = RunEvents(run);
    if (!store->Append(events).Ok()) return false;
  }
  return true;
}

// The line's configuration as hbcal.conf gives it.
inline std::map<std::string, std::string, std::less<>> ConfigKeys() {
  return {{"line-time-zone", kZone}, {"line-shifts", "06:00 14:00 22:00"}, {"line-limits-handbrake_trigger", "90 106"}};
}
inline lineview::LineConfig Config() {
  std::vector<std::string> problems;
  return lineview::ReadLineConfig(ConfigKeys(), &problems);
}

// The line's clock at now_ms in a zone, read through the cutter as the service reads it.
inline lineview::LineClock ClockAt(std::int64_t now_ms, records::DayCutter& cutter, std::string zone = kZone) {
  return lineview::LineClock{
      now_ms, [&cutter, zone](std::int64_t wall) { return cutter.UtcOfWallTime(wall, zone); },
      [&cutter, zone](std::int64_t utc) { return utc + cutter.OffsetSeconds(utc, zone) * 1000; }};
}

// Checks every figure of every view worked out above against the line read from source.
void ExpectLineFigures(records::RecordSource& source);

}  // namespace line_fixture
