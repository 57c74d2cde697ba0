#pragma once
// The dialog's one way into the production record. Every call returns at once: the calling
// thread hands over the event's facts with its time and run, and the writer thread makes the
// event of them (its id, who and where, the data) and gives it its station's next seq and hash
// when it writes it. An event counts as recorded once its commit has returned. While the file
// cannot be written the writer keeps the events in memory (up to a bound) and tries again; each
// cause is told once, on standard error and through TakeProblems for the window to show.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/facts.h"

namespace record {

struct Event;
class Store;
enum class Cause;

struct RecorderOptions {
  std::string path;  // the SQLite file
  std::string station;
  std::string operatorName;
  std::size_t maxKept = 10000;            // events held in memory while the file fails
  std::chrono::milliseconds retry{2000};  // between attempts while it fails
  int busyTimeoutMs = 200;                // a write waits this long for another writer
  std::function<void()> committed;        // on the writer thread after each commit
  // Called first when the Recorder ends, before its last write: stops whatever else writes the
  // file in this process (the uploader), so that the last events do not wait for its lock.
  std::function<void()> beforeLastWrite;
  // While ending, a file locked by another writer is tried again for this long.
  std::chrono::milliseconds lastWriteLimit{500};
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options);
  // Stops what beforeLastWrite stops, writes what it still holds (one more attempt when the
  // file was failing; a locked file again until lastWriteLimit), then stops; what could not be
  // written is counted on standard error.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // --- The events of a run, on the user-interface thread ---
  void BeginRun();  // a new run id: a unit has connected
  bool RunOpen() const { return !runId_.empty(); }
  void RunStarted(const UnitFacts& facts);
  void CalibrationSaved(const CalibrationFacts& facts);
  void SerialNumberWritten(const std::string& serial, const std::vector<std::uint8_t>& bytes);
  void TestResult(const TestFacts& facts);
  void EndRun(EndReason reason);  // records run_ended and closes the run

  // --- Problems, each cause once ---
  // The texts not taken yet, oldest first; never waits for the writer.
  std::vector<std::string> TakeProblems();
  // A problem of something beside the record (the uploader), told as the record's own are: once
  // per key, on standard error and through TakeProblems. Safe from any thread.
  void TellProblem(const std::string& key, const std::string& text) { Tell(key, text); }
  // Called each time a problem has been added, on the thread that added it: the writer's (the
  // file cannot be written), the one handing over an event (the memory bound is reached: the
  // user-interface thread), or the one calling TellProblem (the uploader's, for events the server
  // refused). It must return at once. Once this returns, the previous listener is not running and
  // is not called again.
  void SetProblemListener(std::function<void()> listener);

  // --- For tests, --check and shutdown ---
  struct Counts {
    std::size_t held = 0;       // made and not written yet
    std::uint64_t written = 0;  // committed
    std::uint64_t dropped = 0;  // not kept: the bound was reached
  };
  Counts GetCounts() const;
  // Waits (real time) until nothing is held or the time is up; true when nothing is held.
  bool WaitWritten(std::chrono::milliseconds timeout);
  const std::string& Path() const { return options_.path; }

 private:
  // Facts handed over by the user-interface thread, not made into an event yet.
  struct Handed {
    std::int64_t timeMs = 0;
    std::string runId;
    EventFacts facts;
  };

  void Add(EventFacts facts);
  Event MakeEvent(Handed handed) const;                                // on the writer thread
  bool Pending() const { return !handed_.empty() || !held_.empty(); }  // mutex_ held
  void WriterLoop();
  // Writes one batch; false when the file failed, with its cause in *cause.
  bool WriteHeld(std::unique_ptr<Store>& store, Cause* cause);
  // The events to write next, at most one batch: what was handed over is made into events first.
  // They are in flight until counted written or given back.
  std::vector<Event> TakeBatch();
  void GiveBack(std::vector<Event>& batch);  // not written: held again, first, and the file failing
  void CountWritten(std::size_t count);      // committed; a file that failed is said to work again
  void Tell(const std::string& key, const std::string& text);

  const RecorderOptions options_;
  const std::string timeZone_;
  std::string runId_;  // user-interface thread only

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::vector<Handed> handed_;
  std::deque<Event> held_;    // made, waiting to be written
  std::size_t inFlight_ = 0;  // taken out of handed_ or held_ by the writer, being made or written
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool failing_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point lastWriteBy_;  // set with stop_
  std::set<std::string> told_;
  std::vector<std::string> problems_;

  std::mutex listenerMutex_;  // held while the listener runs
  std::function<void()> listener_;

  std::thread writer_;
};

// The text telling the operator why the record cannot be written.
std::string ProblemText(Cause cause, const std::string& path, const std::string& detail);
// The text telling the operator, as the window closes, that events are still not written.
std::string UnwrittenAtCloseText(std::size_t held, const std::string& path);

}  // namespace record
