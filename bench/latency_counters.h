#pragma once
// The p50, p99 and largest of a benchmark's timings, each taken alone, as its counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

inline void SetLatencyCounters(benchmark::State& st, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  st.counters["p50_us"] = at(0.50);
  st.counters["p99_us"] = at(0.99);
  st.counters["max_us"] = us.back();
}
