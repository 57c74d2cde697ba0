/*
 * Keeps a verdict on the record's chains up to date from one background thread. The thread
 * alternates a full walk of the events with a timed wait, and readers get a copy of the last
 * finished verdict. One mutex guards that verdict and the stop flag; it is not held across a walk,
 * so a long walk does not hold up Latest.
 */
#include "lineview/chain_watch.h"

#include "records/chain_check.h"

namespace lineview {

// Run starts inside this constructor, so thread_ must stay the last member declared: the mutex,
// flag and verdict it uses are then already built.
ChainWatch::ChainWatch(Opener open, std::chrono::milliseconds interval, std::function<std::int64_t()> now_ms)
    : open_(std::move(open)), interval_(interval), now_ms_(std::move(now_ms)), thread_([this] { Run(); }) {}

ChainWatch::~ChainWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

ChainVerdict ChainWatch::Latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

void ChainWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    ChainVerdict verdict = Walk();
    lock.lock();
    // A walk cut short by the destructor covers only part of the record, so its verdict is
    // dropped.
    if (stop_) break;
    latest_ = std::move(verdict);
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

ChainVerdict ChainWatch::Walk() {
  ChainVerdict verdict;
  std::unique_ptr<records::RecordSource> source = open_(&verdict.error);
  records::ChainChecker checker;
  const bool read = source != nullptr && source->ForEachEvent(
                                             [&](const records::EventRow& row) {
                                               checker.Add(row);
                                               std::lock_guard<std::mutex> lock(mutex_);
                                               return !stop_;
                                             },
                                             &verdict.error);
  verdict.done = true;
  verdict.checked_ms = now_ms_();
  verdict.events = checker.Events();
  if (!read) return verdict;
  for (const records::ChainBreak& b : checker.Breaks()) {
    // emplace leaves an existing entry alone, so a station keeps the first break reported for it.
    verdict.breaks.emplace(b.station, "seq " + std::to_string(b.seq) + " (" + b.event_id + "): " + b.what);
  }
  return verdict;
}

}  // namespace lineview
