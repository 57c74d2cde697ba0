/*
 * Gathers a stream of events into one summary per run, and separately checks each station's events
 * against its hash chain. CollectRuns feeds a RunCollector, which hands on a run at its run_ended;
 * Finish must follow the last fact to hand on the runs still open. ChainChecker keeps each
 * station's last good event and has the next row checked against it, so rows must come in chain
 * order.
 */
#include "records/run_summary.h"

#include <algorithm>

#include "record/event.h"

namespace records {

void ApplyFact(RunSummary& run, const FactRow& fact) {
  if (run.events == 0) {
    run.run_id = fact.run_id;
    run.station = fact.station;
    run.operator_name = fact.operator_name;
    run.time_zone = fact.time_zone;
    run.started_ms = fact.time_ms;
    run.ended_ms = fact.time_ms;
  }
  // Taken as minimum and maximum, so a clock set back during a run does not shorten its span.
  run.started_ms = std::min(run.started_ms, fact.time_ms);
  run.ended_ms = std::max(run.ended_ms, fact.time_ms);
  ++run.events;
  if (fact.type == record::kRunStarted) {
    // Only fills a gap, while a written serial replaces what is there.
    if (!run.serial) run.serial = fact.serial;
    run.firmware_version = fact.firmware.value_or("");
  } else if (fact.type == record::kSerialNumberWritten) {
    if (fact.serial) run.serial = fact.serial;
  } else if (fact.type == record::kTestResult) {
    // The last test result fed decides the run's result.
    run.result = ResultOfTest(fact.test.value_or(""), fact.outcome.value_or(""));
  } else if (fact.type == record::kRunEnded) {
    run.ended_by = fact.reason.value_or("?");
  }
}

void RunCollector::Add(const FactRow& fact, const Emit& emit) {
  // A run's events mostly come one after another, so the last run is looked at first.
  if (last_ == nullptr || last_->first != fact.run_id) {
    auto it = open_.find(fact.run_id);
    if (it == open_.end()) it = open_.try_emplace(std::string(fact.run_id)).first;
    last_ = &*it;
  }
  ApplyFact(last_->second, fact);
  if (fact.type == record::kRunEnded) {
    // The entry is moved from here, so it is erased, and last_ cleared because it would point into
    // the erased entry.
    emit(std::move(last_->second));
    open_.erase(open_.find(fact.run_id));
    last_ = nullptr;
  }
}

namespace {
bool ByStart(const RunSummary& a, const RunSummary& b) {
  return a.started_ms != b.started_ms ? a.started_ms < b.started_ms : a.run_id < b.run_id;
}
}  // namespace

void RunCollector::Finish(const Emit& emit) {
  std::vector<RunSummary*> rest;
  rest.reserve(open_.size());
  for (auto& [id, run] : open_) rest.push_back(&run);
  // Sorts pointers, so each summary is moved only once, when emitted.
  std::sort(rest.begin(), rest.end(), [](const RunSummary* a, const RunSummary* b) { return ByStart(*a, *b); });
  for (RunSummary* run : rest) emit(std::move(*run));
  open_.clear();
  last_ = nullptr;
}

bool CollectRuns(RecordSource& source, std::vector<RunSummary>* runs, std::string* error, Facts which) {
  RunCollector collector;
  const auto keep = [runs](RunSummary&& run) { runs->push_back(std::move(run)); };
  const bool ok = source.ForEachFact(
      [&](const FactRow& fact) {
        collector.Add(fact, keep);
        return true;
      },
      error, which);
  collector.Finish(keep);
  // Runs were added as they ended, so the whole vector is sorted by start, even when the source
  // failed partway.
  std::sort(runs->begin(), runs->end(), ByStart);
  return ok;
}

record::Event ChainChecker::Columns(const EventRow& row) {
  // Data that is not valid JSON becomes a discarded value instead of an exception.
  return record::Event{
      row.event_id,     row.run_id,     row.station,       row.time_ms, row.time_zone,
      row.tool_version, row.tool_build, row.operator_name, row.type,    nlohmann::json::parse(row.data, nullptr, false),
      row.seq,          row.prev_hash,  row.hash};
}

void ChainChecker::Add(const EventRow& row) {
  ++events_;
  Tip& tip = tips_[row.station];
  // After a station's first fault its rows are counted but not checked, so Breaks holds at most
  // one per station.
  if (tip.broken) return;
  std::string fault = record::ChainFault(Columns(row), row.body, tip.at);
  if (!fault.empty()) {
    tip.broken = true;
    breaks_.push_back({row.station, row.seq, row.event_id, std::move(fault)});
    return;
  }
  tip.at = {row.seq, row.hash};
}

std::vector<ChainBreak> ChainChecker::Breaks() const {
  std::vector<ChainBreak> sorted = breaks_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.station < b.station; });
  return sorted;
}

}  // namespace records
