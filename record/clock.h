#pragma once
// The wall clock the production record reads: events' times, run ids and the upload bookkeeping.
#include <chrono>
#include <cstdint>

namespace record {

// Milliseconds since the Unix epoch by the system's wall clock.
inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace record
