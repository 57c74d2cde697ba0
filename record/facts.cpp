/*
 * Turns the plain facts of an event into the JSON kept as its data, and names the event's type.
 * EventType and EventData visit the same variant, so type and data both follow from the
 * alternative it holds. The builders pass values on without checking them; raw bytes become
 * lowercase hex through Hex.
 */
#include "record/facts.h"

#include <nlohmann/json.hpp>

#include "record/event.h"

namespace record {

namespace {
using nlohmann::json;

// One layout for current, older and newly saved handbrake positions; a renamed key here changes
// all three.
json Positions(const HandbrakePositions& p) { return {{"rest", p.rest}, {"trigger", p.trigger}, {"end", p.end}}; }
}  // namespace

const char* ButtonName(int button) {
  switch (button) {
    case 0:
      return "-";
    case 1:
      return "+";
    case 2:
      return "(!)";
    default:
      return "";
  }
}

json RunStartedData(const UnitFacts& f) {
  json d = {{"vendor_id", f.vendorId},
            {"product_id", f.productId},
            {"boot_product_id", f.bootProductId},
            {"firmware_version", f.firmwareVersion},
            {"serial", f.serial ? json(*f.serial) : json(nullptr)},
            {"production_flags", f.productionFlags},
            {"intensity", {{"sequential", f.intensitySequential}, {"handbrake", f.intensityHandbrake}}},
            {"sequential", {{"up", f.sequentialUp}, {"down", f.sequentialDown}}},
            {"handbrake", Positions(f.handbrake)},
            {"older_record_converted", f.olderRecord.has_value()}};
  // The key is present only after a conversion; older_record_converted tells readers whether to
  // expect it.
  if (f.olderRecord) d["older_record"] = Positions(*f.olderRecord);
  return d;
}

json CalibrationSavedData(const CalibrationFacts& f) {
  json writes = json::array();
  for (const MemoryWrite& w : f.writes)
    writes.push_back({{"address", w.address}, {"bytes", Hex(w.bytes.data(), w.bytes.size())}});
  return {
      {"kind", f.handbrake ? "handbrake" : "sequential"},
      {"intensity_code", f.intensityCode},
      {"positions", f.handbrake ? Positions(f.positions) : json{{"up", f.sequentialUp}, {"down", f.sequentialDown}}},
      {"flags_before", f.flagsBefore},
      {"flags_after", f.flagsAfter},
      {"writes", writes}};
}

json SerialNumberWrittenData(const std::string& serial, const std::vector<std::uint8_t>& bytes) {
  return {{"serial", serial}, {"bytes", Hex(bytes.data(), bytes.size())}};
}

json TestResultData(const TestFacts& f) {
  // Whatever is neither Pass nor Incomplete falls through to "fail", so a new outcome needs its
  // own branch here and in shown below.
  const char* outcome = f.outcome == TestOutcome::Pass         ? "pass"
                        : f.outcome == TestOutcome::Incomplete ? "incomplete"
                                                               : "fail";
  // Stays null when nothing was displayed: a passed sequential test that moves on has outcome
  // "pass" and shown null.
  json shown = nullptr;
  if (f.shown)
    shown = f.outcome == TestOutcome::Pass ? "OK" : f.outcome == TestOutcome::Incomplete ? "Incomplete!" : "FAIL";
  json d = {{"test", f.handbrake ? "handbrake" : "sequential"}, {"outcome", outcome}, {"shown", shown}};
  // Other outcomes lack these three keys. With button 1 pressed while 0 was awaited, button is "+"
  // and step is "-"; an unset -1 gives "".
  if (f.outcome == TestOutcome::Fail) {
    d["button"] = ButtonName(f.button);
    d["step"] = ButtonName(f.expectedButton);
    d["presses"] = f.presses;
  }
  return d;
}

json RunEndedData(EndReason reason) {
  return {{"reason", reason == EndReason::Unplugged ? "unplugged" : "window_closed"}};
}

namespace {
// One overload for each alternative of EventFacts, here and in DataOf: std::visit does not compile
// while a new alternative lacks its own.
struct TypeOf {
  std::string_view operator()(const UnitFacts&) const { return kRunStarted; }
  std::string_view operator()(const CalibrationFacts&) const { return kCalibrationSaved; }
  std::string_view operator()(const SerialNumberFacts&) const { return kSerialNumberWritten; }
  std::string_view operator()(const TestFacts&) const { return kTestResult; }
  std::string_view operator()(EndReason) const { return kRunEnded; }
};

struct DataOf {
  json operator()(const UnitFacts& f) const { return RunStartedData(f); }
  json operator()(const CalibrationFacts& f) const { return CalibrationSavedData(f); }
  json operator()(const SerialNumberFacts& f) const { return SerialNumberWrittenData(f.serial, f.bytes); }
  json operator()(const TestFacts& f) const { return TestResultData(f); }
  json operator()(EndReason r) const { return RunEndedData(r); }
};
}  // namespace

std::string_view EventType(const EventFacts& facts) { return std::visit(TypeOf{}, facts); }
json EventData(const EventFacts& facts) { return std::visit(DataOf{}, facts); }

}  // namespace record
