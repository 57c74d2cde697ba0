#pragma once
// Reads a fuzzer's input front to back, so that hand-made seeds read in the order they are
// written. Past the end a byte reads 0 and a run is empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool Empty() const { return rest_.empty(); }
  std::uint8_t Byte() {
    const std::span<const std::uint8_t> b = Take(1);
    return b.empty() ? 0 : b[0];
  }
  // The next n bytes, or fewer at the end.
  std::span<const std::uint8_t> Take(std::size_t n) {
    const std::span<const std::uint8_t> run = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(run.size());
    return run;
  }

 private:
  std::span<const std::uint8_t> rest_;
};
