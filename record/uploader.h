#pragma once
// Sends the events the bench has recorded to the line's records server. The bench's own SQLite
// file stays the first copy: the uploader reads what it holds without an uploads row, sends it
// in batches, each in one server transaction with INSERT ... ON CONFLICT (event_id) DO NOTHING,
// and marks the batch uploaded only after the server's commit has returned. A lost
// acknowledgement therefore means a resend that changes nothing. While the server cannot be
// reached it waits 1 s, then twice as long each time, up to 5 min, and notes the error in the
// store's upload_state for hbcal-records status and hbcal --check.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  // Called after the server's commit of each batch, before the local mark. Returning false
  // plays a lost acknowledgement: the batch stays pending. For tests.
  std::function<bool()> after_server_commit;
};

struct UploadPass {
  bool ok = true;       // false: stopped by an error (in error)
  std::int64_t sent = 0;  // events the server committed in this pass
  std::string error;
};

// The wait after `failures` failed passes in a row (0: none): first, doubled each time, at most max.
std::chrono::milliseconds UploadBackoff(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max);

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
  void Stop();  // cancels a query under way and joins
  void Wake();  // new events are in the store

  std::int64_t SentTotal() const;  // by the thread, for tests and the benchmark

 private:
  struct Batch;
  void Run();
  bool SendBatch(const Batch& batch, std::string* error);
  bool WaitFor(std::chrono::milliseconds delay, bool wakeable);  // false when stopping

  UploaderOptions options_;
  std::unique_ptr<PgConnection> conn_;
  std::int64_t cursor_ = 0;  // events up to this rowid have been looked at in this session

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  std::int64_t sent_total_ = 0;
  PgConnection* active_ = nullptr;  // the connection in use, for Stop's cancel
  std::thread thread_;
};

}  // namespace record
