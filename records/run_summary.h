#pragma once
// Runs summed up from the store's fact rows as they stream past, and each station's hash chain
// checked the same way; memory grows with the runs still open, not with the events.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/event.h"
#include "records/record_source.h"
#include "records/run_rules.h"

namespace records {

// One event's part in its run's summary.
void ApplyFact(RunSummary& run, const FactRow& fact);

class RunCollector {
 public:
  using Emit = std::function<void(RunSummary&&)>;
  // A run is given to `emit` when its run_ended comes.
  void Add(const FactRow& fact, const Emit& emit);
  // The runs that never ended, by their start.
  void Finish(const Emit& emit);

 private:
  // Looked up by the row's own text, so that a row of a run already open copies nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, RunSummary, TextHash, std::equal_to<>> open_;
  std::pair<const std::string, RunSummary>* last_ = nullptr;  // the run of the previous row
};

// Every run in the source, by its start (ties by run id); false with *error on a read error.
bool CollectRuns(RecordSource& source, std::vector<RunSummary>* runs, std::string* error, Facts which = Facts::kAll);

struct ChainBreak {
  std::string station;
  std::int64_t seq = 0;
  std::string event_id;
  std::string what;
};

// Each station's chain, row by row in seq order: seq 1, 2, 3 without gaps, prev_hash the previous
// event's hash, hash over prev_hash and body, and the columns equal to the body's fields. Keeps
// the first break of each station.
class ChainChecker {
 public:
  void Add(const EventRow& row);
  std::vector<ChainBreak> Breaks() const;  // by station
  std::int64_t Events() const { return events_; }
  std::size_t Stations() const { return tips_.size(); }

 private:
  struct Tip {
    record::ChainTip at;
    bool broken = false;
  };
  static record::Event Columns(const EventRow& row);
  std::map<std::string, Tip> tips_;
  std::vector<ChainBreak> breaks_;
  std::int64_t events_ = 0;
};

}  // namespace records
