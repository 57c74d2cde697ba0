#pragma once
// A small line's record made by hand: runs at two stations in two time zones, whose yield
// figures are worked out in yield_test.cpp, written into a bench's SQLite file the way the
// Recorder writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/event.h"
#include "record/facts.h"
#include "record/store.h"
#include "record/uuid.h"
#include "records/run_rules.h"

struct RunPlan {
  std::string run_id, station, operator_name, time_zone;
  std::optional<std::string> serial;                       // as read at the start
  const char* started;                                     // UTC
  std::vector<std::pair<const char*, const char*>> tests;  // test, outcome; the last decides
  std::optional<std::string> serial_written;               // a serial written during the run
};

// Station A works in Prague (UTC+1 in December), B in New York (UTC-5).
inline const std::vector<RunPlan> kLine = {
    {"r1", "A", "ann", "Europe/Prague", "S1", "2026-12-14T22:30", {{"sequential", "pass"}, {"handbrake", "pass"}}, {}},
    {"r2", "A", "ann", "Europe/Prague", "S2", "2026-12-14T23:30", {{"sequential", "fail"}}, {}},
    {"r3", "A", "bob", "Europe/Prague", "S2", "2026-12-15T08:00", {{"sequential", "pass"}, {"handbrake", "pass"}}, {}},
    {"r4",
     "B",
     "cid",
     "America/New_York",
     "S3",
     "2026-12-15T03:00",
     {{"sequential", "pass"}, {"handbrake", "incomplete"}},
     {}},
    {"r5",
     "B",
     "cid",
     "America/New_York",
     "S3",
     "2026-12-15T14:00",
     {{"sequential", "pass"}, {"handbrake", "pass"}},
     {}},
    {"r6", "B", "cid", "America/New_York", {}, "2026-12-15T15:00", {{"handbrake", "fail"}}, "S4"},
    {"r7", "A", "bob", "Europe/Prague", {}, "2026-12-15T16:00", {{"sequential", "pass"}, {"handbrake", "pass"}}, {}},
    {"r8", "A", "bob", "Europe/Prague", "S5", "2026-12-15T17:00", {}, {}},
    {"r9",
     "B",
     "ann",
     "America/New_York",
     "S4",
     "2026-12-15T18:00",
     {{"sequential", "pass"}, {"handbrake", "fail"}},
     {}},
};

inline std::int64_t PlanTime(const char* text) { return *records::ParseUtcTime(text); }

// The run's events: run_started, the serial written, each test a minute apart, run_ended.
inline std::vector<record::Event> RunEvents(const RunPlan& plan) {
  std::vector<record::Event> events;
  std::int64_t t = PlanTime(plan.started);
  const auto add = [&](std::string_view type, nlohmann::json data) {
    record::Event e;
    e.event_id = record::NewUuidV7(t);
    e.run_id = plan.run_id;
    e.station = plan.station;
    e.time_ms = t;
    e.time_zone = plan.time_zone;
    e.tool_version = "1.12";
    e.tool_build = "test";
    e.operator_name = plan.operator_name;
    e.type = type;
    e.data = std::move(data);
    events.push_back(std::move(e));
    t += 60'000;
  };
  record::UnitFacts unit;
  unit.vendorId = 0x1209;
  unit.firmwareVersion = 0x0102;
  unit.serial = plan.serial;
  add(record::kRunStarted, record::RunStartedData(unit));
  if (plan.serial_written) {
    add(record::kSerialNumberWritten, record::SerialNumberWrittenData(*plan.serial_written, {0x53, 0x34}));
  }
  for (const auto& [test, outcome] : plan.tests) {
    record::TestFacts facts;
    facts.handbrake = std::string_view(test) == "handbrake";
    facts.outcome = std::string_view(outcome) == "pass"         ? record::TestOutcome::Pass
                    : std::string_view(outcome) == "incomplete" ? record::TestOutcome::Incomplete
                                                                : record::TestOutcome::Fail;
    if (facts.outcome == record::TestOutcome::Fail) facts.button = 1;
    add(record::kTestResult, record::TestResultData(facts));
  }
  add(record::kRunEnded, record::RunEndedData(record::EndReason::Unplugged));
  return events;
}

// Writes the runs into the file at path (made when missing); returns the events as written.
inline std::vector<record::Event> WriteRuns(const std::string& path, const std::vector<RunPlan>& runs) {
  record::StoreResult result;
  auto store = record::Store::Open(path, result);
  std::vector<record::Event> all;
  if (!store) return all;
  for (const auto& plan : runs) {
    auto events = RunEvents(plan);
    if (!store->Append(events).Ok()) return {};
    all.insert(all.end(), events.begin(), events.end());
  }
  return all;
}
