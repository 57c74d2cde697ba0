#pragma once
// The unit's log: the last lines kept, each numbered from the first ever logged. Not locked: its
// owner guards it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vunit {

class UnitLog {
 public:
  explicit UnitLog(std::size_t keep) : keep_(keep) {}

  void Add(std::string line);  // as it stands; the oldest kept line goes when full
  std::vector<std::string> Recent() const { return {lines_.begin(), lines_.end()}; }
  std::uint64_t Count() const { return count_; }  // every line ever added
  // The lines numbered `since` on (0 = the first ever) that are still kept; *next is the number
  // to ask from next time.
  std::vector<std::string> Since(std::uint64_t since, std::uint64_t* next) const;

 private:
  std::size_t keep_;
  std::deque<std::string> lines_;
  std::uint64_t count_ = 0;
};

}  // namespace vunit
