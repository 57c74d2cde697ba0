#pragma once
// Each hash chain of a record checked as its events stream past (verify): memory grows with the
// chains, not with the events.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "record/event.h"
#include "records/record_source.h"

namespace records {

struct ChainBreak {
  std::string chain;    // its ChainKey
  std::string station;  // of the event at the break
  std::int64_t seq = 0;
  std::string event_id;
  std::string what;
};

// Where one chain ends, as its events were read.
struct ChainEnd {
  std::string chain;               // the chain id; "" for older events, chained per station
  std::set<std::string> stations;  // every station its events name
  std::int64_t seq = 0;            // of its last event
  std::string hash;
};

// Each chain (by ChainKey), row by row in seq order: seq 1, 2, 3 without gaps, prev_hash the
// previous event's hash, hash over prev_hash and body, and the columns equal to the body's fields.
// Keeps the first break of each chain, and where each chain ends.
class ChainChecker {
 public:
  void Add(const EventRow& row);
  std::vector<ChainBreak> Breaks() const;  // by station, then chain
  std::int64_t Events() const { return events_; }
  std::size_t Chains() const { return chains_.size(); }
  std::size_t Stations() const { return stations_.size(); }
  std::map<std::string, ChainEnd> Ends() const;  // by ChainKey

 private:
  struct Chain {
    record::ChainTip at;
    bool broken = false;
    ChainEnd end;
  };
  static record::Event Columns(const EventRow& row);
  std::map<std::string, Chain> chains_;
  std::set<std::string> stations_;
  std::vector<ChainBreak> breaks_;
  std::int64_t events_ = 0;
};

}  // namespace records
