#pragma once
// Sends the events the bench has recorded to the line's records server. The bench's own SQLite
// file stays the first copy: the uploader reads, in the order they were written, the events that
// have no uploads row and are not set aside for the current server schema and uploader version,
// sends them in batches, each in one server transaction with INSERT ... ON CONFLICT (event_id) DO
// NOTHING, and marks the batch uploaded only after the server's commit has returned. A lost
// acknowledgement therefore means a resend that changes nothing.
//
// An event the server refuses for what it holds (invalid data, a constraint, the chain check) is
// found by sending its batch again row by row, each in a savepoint; it is set aside with the
// server's reason, in the bench file's set_aside table and the server's hbcal.set_aside, and the
// rest go on. It is sent again when the server's schema version or the uploader's version has
// changed. While the server cannot be reached it waits 1 s, then twice as long each time, up to
// 5 min, and notes the error in the store's upload_state (cleared by the next pass that ends
// well) for hbcal-records status and hbcal --check.
//
// Every wait on the server asks whether Stop was called, every 100 ms; Stop gives up the
// connection (a dead server is not told) and returns at once. Nothing is marked uploaded that
// the server has not committed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;

namespace record {

class PgConnection;

struct UploaderOptions {
  std::string store_path;  // the bench's SQLite record
  std::string server_url;  // postgresql://... without a password
  int batch_size = 500;
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{5 * 60 * 1000};
  // How often the thread looks for new events when nobody wakes it.
  std::chrono::milliseconds idle_poll{10 * 1000};
  // The uploader's version, part of a set-aside event's key; empty: this hbcal's.
  std::string tool_version;
  // While events are set aside, how often a pass asks the server's schema version even when
  // nothing else is pending (a new version sends them again).
  std::chrono::milliseconds schema_recheck{60 * 1000};
  // Told once for each pass that set events aside, with their number and the first one's reason;
  // called on the uploading thread, it must return at once.
  std::function<void(const std::string&)> problem;
  // Called after the server's commit of each batch, before the local mark. Returning false
  // plays a lost acknowledgement: the batch stays pending. For tests.
  std::function<bool()> after_server_commit;
};

struct UploadPass {
  bool ok = true;              // false: stopped by an error (in error)
  bool stopped = false;        // Stop was called during the pass
  std::int64_t sent = 0;       // events the server committed in this pass
  std::int64_t set_aside = 0;  // events the server refused in this pass, set aside
  std::string error;
};

// The wait after `failures` failed passes in a row (0: none): first, doubled each time, at most max.
std::chrono::milliseconds UploadBackoff(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max);

// True when a statement failed with this SQLSTATE for what an event holds (invalid data: class
// 22; a constraint or the chain check: class 23; a value too large for an index: 54000), not
// for the connection, rights, load or a timeout.
bool RefusedForTheEvent(std::string_view sqlstate);

class Uploader {
 public:
  explicit Uploader(UploaderOptions options);
  ~Uploader();  // stops the thread
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Sends everything pending now, on the calling thread (hbcal-records sync). Not while the
  // thread runs.
  UploadPass UploadPending();

  // The thread: passes whenever woken or idle_poll has passed, backing off after failures.
  void Start();
  void Stop();  // gives up what the thread waits for on the server and joins; returns within ~0.2 s
  void Wake();  // new events are in the store

  std::int64_t SentTotal() const;  // by the thread, for tests and the benchmark

 private:
  struct Batch;
  struct Refusal;
  struct PassState;  // one UploadPending: the record, what is done so far
  void Run();
  bool StopRequested() const;
  // The pass's next batch: read, sent once the server's schema version is known, and marked. False
  // when the pass is over: nothing more is pending, or it failed (pass.ok false).
  bool UploadNext(PassState& state);
  // Sends the batch and marks it in the record: uploaded, or set aside with the server's reason.
  bool SendAndMark(PassState& state, const Batch& batch);
  // After the last batch: the pass's error noted in the record (or an earlier one cleared), and the
  // events the server refused told.
  void EndPass(PassState& state);
  enum class SchemaAnswer { kUnreached, kSame, kChanged };
  // Asks the server's schema version (ReachServer). What is pending depends on it: when it is not
  // the one known before, every event is looked at again.
  SchemaAnswer AskSchema(std::string* error);
  bool ReachServer(std::string* error);
  bool RecheckDue(sqlite3* db) const;
  bool SendBatch(const Batch& batch, std::vector<Refusal>* refused, std::string* error);
  bool SendRowByRow(const Batch& batch, std::vector<Refusal>* refused, std::string* error);
  bool WaitFor(std::chrono::milliseconds delay, bool wakeable);  // false when stopping

  UploaderOptions options_;
  std::unique_ptr<PgConnection> conn_;
  std::int64_t cursor_ = 0;  // events up to this position have been looked at in this session
  int server_schema_ = 0;    // the server's schema version when last asked; 0 before
  std::chrono::steady_clock::time_point schema_asked_{};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  std::int64_t sent_total_ = 0;
  std::thread thread_;
};

}  // namespace record
