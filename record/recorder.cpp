/*
 * Moves the events of production runs from the calling thread to a writer thread that appends them
 * to the record file. Add stamps facts with time and run and puts them in handed_; WriterLoop
 * calls WriteHeld, which has TakeBatch turn them into events and Store::Append write them. A batch
 * then ends in CountWritten, or in GiveBack, which returns it to held_ for another try. The
 * queues, counters and flags are shared under mutex_, which is let go while events are made and
 * written. runId_ has no lock, so the run's calls must stay on one thread.
 */
#include "record/recorder.h"

#include <chrono>
#include <cstdio>

#include "record/bench_identity.h"
#include "record/clock.h"
#include "record/event.h"
#include "record/store.h"
#include "record/uuid.h"

namespace record {

namespace {
constexpr std::size_t kBatch = 256;  // events per transaction at most

const char* Why(Cause cause) {
  switch (cause) {
    case Cause::ReadOnly:
      return "it is read-only";
    case Cause::Full:
      return "the disk is full";
    case Cause::Locked:
      return "another program holds it locked";
    case Cause::Corrupt:
      return "the file is damaged or is not a record file";
    case Cause::NewerSchema:
      return "it was made by a newer hbcal";
    // With no default label, both these causes and a value outside the enum get the general text
    // below.
    case Cause::None:
    case Cause::Unwritable:
      break;
  }
  return "it cannot be written";
}
}  // namespace

std::string ProblemText(Cause cause, const std::string& path, const std::string& detail) {
  return "The production record " + path + " cannot be written: " + Why(cause) + " (" + detail +
         ").\nCalibrating and testing go on; hbcal keeps the events in memory and writes them once the record can "
         "be written.";
}

std::string UnwrittenAtCloseText(std::size_t held, const std::string& path) {
  return std::to_string(held) + " event(s) of this session could not be written to the production record " + path +
         ".\nhbcal tries once more as it closes; what is still not written then is lost. Make the record writable "
         "(hbcal --check tells what is wrong) before the next unit.";
}

Recorder::Recorder(RecorderOptions options) : options_(std::move(options)), timeZone_(BenchTimeZone()) {
  writer_ = std::thread([this] { WriterLoop(); });
}

Recorder::~Recorder() {
  // Runs before stop_ is set, so the time it takes does not use up lastWriteLimit, which starts
  // below.
  if (options_.beforeLastWrite) options_.beforeLastWrite();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    lastWriteBy_ = std::chrono::steady_clock::now() + options_.lastWriteLimit;
  }
  wake_.notify_all();
  writer_.join();
  // The writer has been joined, so the queues can be read here without the lock. Events dropped at
  // the memory bound count as unwritten too.
  if (Pending() || dropped_ != 0) {
    std::fprintf(stderr, "hbcal: %zu events of the production record could not be written to %s\n",
                 handed_.size() + held_.size() + static_cast<std::size_t>(dropped_), options_.path.c_str());
  }
}

void Recorder::BeginRun() { runId_ = NewUuidV7(NowMs()); }

void Recorder::RunStarted(const UnitFacts& f) { Add(f); }
void Recorder::CalibrationSaved(const CalibrationFacts& f) { Add(f); }
void Recorder::SerialNumberWritten(const std::string& serial, const std::vector<std::uint8_t>& bytes) {
  Add(SerialNumberFacts{serial, bytes});
}
void Recorder::TestResult(const TestFacts& f) { Add(f); }
void Recorder::EndRun(EndReason reason) {
  // Add stamps the event with runId_, so the id is cleared only afterwards; the next event then
  // opens a new run.
  Add(reason);
  runId_.clear();
}

// Only the facts, the time and the run are taken here: the event's id, its JSON and the rest
// are made on the writer thread, so that an event costs the 30 ms tick as little as it can.
void Recorder::Add(EventFacts facts) {
  const std::int64_t now = NowMs();
  if (runId_.empty()) BeginRun();
  bool tellFull = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Events in flight count too, because GiveBack may return them. With maxKept at 10000, an
    // event that finds 10000 waiting is dropped.
    if (handed_.size() + held_.size() + inFlight_ >= options_.maxKept) {
      // True for the first drop only; later ones just raise the count.
      tellFull = dropped_++ == 0;
    } else {
      handed_.push_back({now, runId_, std::move(facts)});
    }
  }
  // Told after the lock is released, since Tell takes mutex_ itself and would deadlock.
  if (tellFull) {
    Tell("memory", "The production record cannot keep more events in memory: " + std::to_string(options_.maxKept) +
                       " events wait for " + options_.path + ", and later events are not recorded.");
  }
  wake_.notify_one();
}

Event Recorder::MakeEvent(Handed handed) const {
  Event e;
  // The id is made from the time of the event, not of its writing, so a late write does not shift
  // it.
  e.event_id = NewUuidV7(handed.timeMs);
  e.run_id = std::move(handed.runId);
  e.station = options_.station;
  e.time_ms = handed.timeMs;
  e.time_zone = timeZone_;
  e.tool_version = ToolVersion();
  e.tool_build = ToolBuild();
  e.operator_name = options_.operatorName;
  e.type = std::string(EventType(handed.facts));
  e.data = EventData(handed.facts);
  return e;
}

std::vector<std::string> Recorder::TakeProblems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(problems_, {});
}

void Recorder::SetProblemListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listener_ = std::move(listener);
}

Recorder::Counts Recorder::GetCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {handed_.size() + held_.size() + inFlight_, written_, dropped_};
}

bool Recorder::WaitWritten(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough: a batch being written has left both queues and may still be
  // given back.
  return drained_.wait_for(lock, timeout, [this] { return !Pending() && inFlight_ == 0; });
}

void Recorder::Tell(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keys are never removed, so a cause that returns after a recovery is not told again.
    if (!told_.insert(key).second) return;
    problems_.push_back(text);
  }
  std::fprintf(stderr, "hbcal: %s\n", text.c_str());
  // mutex_ is free by now, so the listener may call TakeProblems. It must not call
  // SetProblemListener, which would wait for the lock held here.
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (listener_) listener_();
}

std::vector<Event> Recorder::TakeBatch() {
  // Taken out while they are made and written, so that the user-interface thread never waits.
  std::vector<Handed> handed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed = std::exchange(handed_, {});
    // Keeps the events counted while they are in neither queue, so that the bound and WaitWritten
    // still see them.
    inFlight_ = handed.size();
  }
  std::vector<Event> made;
  made.reserve(handed.size());
  for (Handed& h : handed) made.push_back(MakeEvent(std::move(h)));
  std::vector<Event> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // New events go behind those held from earlier, which keeps the order of handing over.
    held_.insert(held_.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    const std::size_t n = std::min(held_.size(), kBatch);
    batch.assign(std::make_move_iterator(held_.begin()),
                 std::make_move_iterator(held_.begin() + static_cast<std::ptrdiff_t>(n)));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    // With 300 handed over and none held, inFlight_ goes from 300 to 256 and 44 stay in held_, so
    // the total is unchanged.
    inFlight_ = n;
  }
  return batch;
}

void Recorder::GiveBack(std::vector<Event>& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Put back at the front, ahead of events made later, so the next attempt starts with the same
  // oldest ones.
  held_.insert(held_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  inFlight_ = 0;
  failing_ = true;
}

void Recorder::CountWritten(std::size_t count) {
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ = 0;
    written_ += count;
    recovered = std::exchange(failing_, false);
    // WaitWritten needs both conditions, so inFlight_ is cleared before waiters are woken.
    if (!Pending()) drained_.notify_all();
  }
  if (recovered) std::fprintf(stderr, "hbcal: the production record %s is written again\n", options_.path.c_str());
}

bool Recorder::WriteHeld(std::unique_ptr<Store>& store, Cause* cause) {
  std::vector<Event> batch = TakeBatch();
  if (batch.empty()) return true;
  StoreResult result;
  // When opening fails, store stays null and result carries the cause into the failure branch
  // below.
  if (!store) store = Store::Open(options_.path, result, options_.busyTimeoutMs);
  if (store) result = store->Append(batch);
  if (!result.Ok()) {
    // A file that failed is opened afresh next time: it may have been replaced or repaired.
    if (result.cause != Cause::Locked) store.reset();
    GiveBack(batch);
    Tell(CauseName(result.cause), ProblemText(result.cause, options_.path, result.detail));
    *cause = result.cause;
    return false;
  }
  CountWritten(batch.size());
  // Called without mutex_ held, so the callback may use GetCounts.
  if (options_.committed) options_.committed();
  return true;
}

void Recorder::WriterLoop() {
  std::unique_ptr<Store> store;
  auto retryAt = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Work is something held, once the wait after a failure is over; or the end.
    while (!stop_) {
      if (Pending() && (!failing_ || std::chrono::steady_clock::now() >= retryAt)) break;
      if (failing_ && Pending()) {
        // A new event also wakes this wait, but the check above sends it back until retryAt has
        // come.
        wake_.wait_until(lock, retryAt);
      } else {
        wake_.wait(lock);
      }
    }
    // Reached with nothing pending only when stop_ is set, so the writer ends only then or after a
    // failed last write.
    if (!Pending()) return;
    // Taken before the write: if stop_ is set during a failing attempt, that attempt does not
    // count as the last and one more follows.
    const bool stopping = stop_;
    lock.unlock();
    Cause cause = Cause::None;
    const bool ok = WriteHeld(store, &cause);
    lock.lock();
    if (!ok) {
      // While ending, only a lock is worth waiting for: it goes when its holder's transaction
      // does (each attempt waits the busy time for it).
      if (stopping && (cause != Cause::Locked || std::chrono::steady_clock::now() >= lastWriteBy_)) return;
      // Counted from the end of the attempt. Once stop_ is set the wait loop is skipped, so this
      // pause no longer applies.
      retryAt = std::chrono::steady_clock::now() + options_.retry;
    }
  }
}

}  // namespace record
