#pragma once
// When the read thread takes its next batch of input reports: as soon as one arrives, or after a
// pause that lets a streaming unit's reports gather so that one wake-up takes many. The poll only
// drains the ring every 30 ms, so nothing gains from taking reports one by one as they come; each
// wake-up of the thread costs more than the reads it does.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // hidraw keeps 64 reports per reader and drops what comes beyond them while the reader waits; a
  // full-speed unit sends at most 1,000 a second, 25 in a 25 ms pause, which leaves 2.5 times
  // headroom. A shorter pause wakes the thread more often for little (10 ms cost a third more of
  // a core); a longer one eats into the headroom and would let the ring lag a whole poll tick.
  static constexpr std::chrono::milliseconds kPause{25};
  // The rate that decides is taken over the last 50 ms, not from one batch: a sender that fills
  // the socket gets room again only once a quarter of it is free, so a single batch can look small
  // while the link runs flat out.
  static constexpr std::chrono::milliseconds kWindow{50};
  // 2,000 reports a second over the window. At or above it a pause would let 50 or more gather,
  // near hidraw's 64, and would cap a fast link: the thread then waits for each report as it comes.
  static constexpr std::size_t kBusyReports = 100;
  // Below 80 a second (a reply now and then) a pause costs its own wake-up and saves fewer: those
  // reports are taken at once.
  static constexpr std::size_t kFewReports = 4;

  // Counts a batch of n reports taken at now; true when the next batch is to wait kPause first.
  bool PauseAfter(Clock::time_point now, std::size_t n) {
    const std::int64_t slice = now.time_since_epoch() / kSlice;
    // Slices that went by without a batch held nothing; at most the whole window is cleared.
    for (std::int64_t s = std::max(slice_ + 1, slice - kSlices + 1); s <= slice; ++s) taken_[Index(s)] = 0;
    if (slice > slice_) slice_ = slice;
    taken_[Index(slice_)] += n;
    std::size_t inWindow = 0;
    for (std::size_t t : taken_) inWindow += t;
    return inWindow >= kFewReports && inWindow < kBusyReports;
  }

 private:
  // The window in slices: the batch's own slice (partly gone by) and the nine before it.
  static constexpr std::chrono::milliseconds kSlice{5};
  static constexpr std::int64_t kSlices = kWindow / kSlice;
  static std::size_t Index(std::int64_t slice) { return static_cast<std::size_t>(slice % kSlices); }

  std::array<std::size_t, kSlices> taken_{};
  std::int64_t slice_ = -kSlices;  // the slice of the latest batch
};
