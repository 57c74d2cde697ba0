#pragma once
// Whether each bench's chains verify on the record: every event walked and checked as
// hbcal-records verify checks them, on a thread of its own with a connection of its own, at the
// start and then every interval, so that the benches page says it without a page waiting for it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/record_source.h"

namespace lineview {

struct ChainVerdict {
  bool done = false;           // a walk has ended
  std::int64_t checked_ms = 0; // when it ended
  std::int64_t events = 0;
  std::string error;                                        // the record could not be read to the end
  std::map<std::string, std::string, std::less<>> breaks;   // by station: the first break, as text
};

class ChainWatch {
 public:
  using Opener = std::function<std::unique_ptr<records::RecordSource>(std::string* error)>;
  ChainWatch(Opener open, std::chrono::milliseconds interval, std::function<std::int64_t()> now_ms);
  ~ChainWatch();  // stops the walk between two events
  ChainWatch(const ChainWatch&) = delete;
  ChainWatch& operator=(const ChainWatch&) = delete;

  ChainVerdict Latest() const;

 private:
  void Run();
  ChainVerdict Walk();

  Opener open_;
  std::chrono::milliseconds interval_;
  std::function<std::int64_t()> now_ms_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  ChainVerdict latest_;
  std::thread thread_;
};

}  // namespace lineview
