/*
 * Drops the oldest line when full, while a running total keeps the numbering steady.
 */
#include "vunit/unit_log.h"

#include <algorithm>

namespace vunit {

void UnitLog::Add(std::string line) {
  lines_.push_back(std::move(line));
  if (lines_.size() > keep_) lines_.pop_front();
  ++count_;
}

std::vector<std::string> UnitLog::Since(std::uint64_t since, std::uint64_t* next) const {
  const std::uint64_t first = count_ - lines_.size();  // number of the oldest line kept
  // With 10 lines added and 4 kept, first is 6, so asking from 2 starts at 6.
  const std::uint64_t from = std::max(since, first);
  if (next != nullptr) *next = count_;
  if (from >= count_) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from - first), lines_.end()};
}

}  // namespace vunit
