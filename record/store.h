#pragma once
// The bench's record file: SQLite in WAL mode with synchronous=FULL, the schema version in
// user_version (upgraded in code), triggers that refuse UPDATE and DELETE of events, and the
// upload bookkeeping that the uploader keeps beside them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/event.h"

struct sqlite3;

namespace record {

inline constexpr int kSchemaVersion = 3;

// Why the record could not be written; each is told to the operator once.
enum class Cause { None, ReadOnly, Full, Locked, Corrupt, NewerSchema, Unwritable };
const char* CauseName(Cause cause);

struct StoreResult {
  Cause cause = Cause::None;
  std::string detail;  // SQLite's message and the system's, for a person
  bool Ok() const { return cause == Cause::None; }
};

// The cause an SQLite result code (extended) and the system error number behind it stand for.
Cause ClassifyFailure(int sqliteCode, int systemErrno);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the file read-write, creating it and its directory (mode 0700) when missing, and
  // brings the schema to kSchemaVersion. A file made in a set-group-ID directory is the group's
  // (mode 0660): a record shared by the operators of one bench. busyTimeoutMs: how long a write waits for another
  // writer before it gives up as Locked.
  static std::unique_ptr<Store> Open(const std::string& path, StoreResult& result, int busyTimeoutMs = 200);

  // Writes the events in one transaction, each with the file's chain id, its next seq and the
  // hash chain from its last event. An event whose event_id is already there is
  // skipped (it was written before), so a repeated append records nothing twice. On success the
  // events written carry their seq, prev_hash and hash. Nothing is written on failure.
  StoreResult Append(std::vector<Event>& events);

  sqlite3* Handle() const { return db_; }
  // The file's chain id, made with the file (or when an older file was upgraded).
  const std::string& ChainId() const { return chain_; }

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  StoreResult Failure(int code) const;
  int ReadChainId();
  sqlite3* db_;
  std::string chain_;
};

// One stored row, as the reader sees it.
struct StoredEvent {
  Event event;
  std::string body;
};
// Every event in the order written (tests and verification); error says why the walk ended
// before the last event, for a short read is no record.
struct EventsRead {
  std::vector<StoredEvent> events;
  std::string error;
};
EventsRead ReadAllEvents(sqlite3* db);

// The first break in a chain, or empty when each chain's events verify: the hash of prev_hash
// and body, prev_hash equal to the previous event's hash, seq 1, 2, 3 without gaps, and the
// columns equal to the body's fields. Chains are told apart by ChainKey.
std::string VerifyChains(const std::vector<StoredEvent>& events);

// Empty when the file's runs are exactly what its events give (in a file older than version 3,
// its facts per event), else the first difference.
std::string CheckDerivedFacts(sqlite3* db);

// Why this process could not write the record at path (the file, or the directory it would be
// made in or its journal beside it), or empty when it can.
std::string WhyNotWritable(const std::string& path);

// The default file: $XDG_STATE_HOME/hbcal/records.sqlite, or ~/.local/state/hbcal/records.sqlite.
std::string DefaultRecordsPath(const char* xdgStateHome, const char* home);

// What hbcal --check and hbcal-records status tell about a record file, read without writing.
struct StoreStatus {
  bool exists = false;
  std::string error;  // the file could not be read
  std::int64_t events = 0;
  std::int64_t pending = 0;          // events without an upload, not set aside
  std::int64_t oldestPendingMs = 0;  // time_ms of the oldest pending event, 0 when none
  std::int64_t lastUploadMs = 0;     // 0 when never
  std::string lastError;             // the last failed upload pass; empty once a later pass ended well
  std::int64_t lastErrorMs = 0;      // when the last error was noted (kept when it is cleared); 0 when never
  std::int64_t setAside = 0;         // events the server refused and that are not on it since
  std::string lastSetAside;          // the latest of them: "EVENT_ID: the server's reason"
};
StoreStatus ReadStoreStatus(const std::string& path);

}  // namespace record
