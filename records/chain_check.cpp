/*
 * Checks hash chains while their events stream through once. Add files each row under its ChainKey
 * and tests it against the chain's last good event; Breaks and Ends give copies of what has been
 * gathered so far, so they are asked after the last row.
 */
#include "records/chain_check.h"

#include <algorithm>

namespace records {

// Data that is not JSON becomes a discarded value here, not an exception.
record::Event ChainChecker::Columns(const EventRow& row) {
  return record::Event{
      row.event_id,     row.run_id,     row.station,       row.time_ms, row.time_zone,
      row.tool_version, row.tool_build, row.operator_name, row.type,    nlohmann::json::parse(row.data, nullptr, false),
      row.seq,          row.prev_hash,  row.hash,          row.chain};
}

void ChainChecker::Add(const EventRow& row) {
  ++events_;
  const std::string key = record::ChainKey(row.chain, row.station);
  Chain& chain = chains_[key];
  if (chain.end.stations.insert(row.station).second) stations_.insert(row.station);
  chain.end.chain = row.chain;
  chain.end.seq = row.seq;
  chain.end.hash = row.hash;
  // The end above is noted even for a broken chain; only the checking stops, so that one break is
  // not reported again for each later row.
  if (chain.broken) return;
  std::string fault = record::ChainFault(Columns(row), row.body, chain.at);
  if (!fault.empty()) {
    chain.broken = true;
    breaks_.push_back({key, row.station, row.seq, row.event_id, std::move(fault)});
    return;
  }
  chain.at = {row.seq, row.hash};
}

std::vector<ChainBreak> ChainChecker::Breaks() const {
  std::vector<ChainBreak> sorted = breaks_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.station != b.station ? a.station < b.station : a.chain < b.chain;
  });
  return sorted;
}

std::map<std::string, ChainEnd> ChainChecker::Ends() const {
  std::map<std::string, ChainEnd> ends;
  for (const auto& [key, chain] : chains_) ends.emplace(key, chain.end);
  return ends;
}

}  // namespace records
