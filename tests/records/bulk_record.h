#pragma once
// Many events written straight into a bench's record file in one transaction, chained as the
// Store chains them (the file's chain id, seq and hashes): a backlog of 100,000 in a second. One
// event may be given a continuity break by hand. For tests only.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "record/event.h"
#include "record/store.h"
#include "record/uuid.h"

struct BulkOptions {
  int count = 1;
  std::string station = "A";
  int break_at = 0;  // 1-based: this event's prev_hash is not its predecessor's hash; 0: none
};

// The event ids written, in order; empty when the file could not be written.
inline std::vector<std::string> BulkWrite(const std::string& path, const BulkOptions& options) {
  record::StoreResult opened;
  auto store = record::Store::Open(path, opened);
  if (!store) return {};
  sqlite3* db = store->Handle();
  sqlite3_exec(db, "PRAGMA cache_size = -262144", nullptr, nullptr, nullptr);  // the transaction stays in memory
  std::int64_t seq = 0;
  std::string hash = record::kNoPreviousHash;
  sqlite3_stmt* tip = nullptr;
  sqlite3_prepare_v2(db, "SELECT seq, hash FROM events WHERE chain = ?1 ORDER BY seq DESC LIMIT 1", -1, &tip, nullptr);
  sqlite3_bind_text(tip, 1, store->ChainId().c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(tip) == SQLITE_ROW) {
    seq = sqlite3_column_int64(tip, 0);
    hash = reinterpret_cast<const char*>(sqlite3_column_text(tip, 1));
  }
  sqlite3_finalize(tip);

  std::vector<std::string> ids;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO events (event_id, run_id, station, seq, time_ms, time_zone, tool_version,"
                         " tool_build, operator, type, data, prev_hash, hash, body, chain)"
                         " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_finalize(insert);
    return {};
  }
  const std::int64_t start = 1'800'000'000'000;
  constexpr int kEventsPerRun = 8;  // as a bench's runs are: a few events each
  std::string run;
  bool ok = true;
  for (int i = 1; i <= options.count && ok; ++i) {
    record::Event e;
    e.time_ms = start + i;
    e.event_id = record::NewUuidV7(e.time_ms);
    if ((i - 1) % kEventsPerRun == 0) run = record::NewUuidV7(e.time_ms);
    e.run_id = run;
    e.station = options.station;
    e.time_zone = "UTC";
    e.tool_version = "1.12";
    e.tool_build = "bulk";
    e.operator_name = "bulk";
    e.type = record::kRunEnded;
    e.data = {{"reason", "unplugged"}};
    e.chain = store->ChainId();
    const std::string body = record::Chain(e, seq, hash);
    if (i == options.break_at) {  // a hash from elsewhere: the chain breaks here
      e.prev_hash = record::ChainHash(record::kNoPreviousHash, "not the predecessor");
      e.hash = record::ChainHash(e.prev_hash, body);
    }
    const std::string data = record::Canonical(e.data);
    const std::string seqText = std::to_string(e.seq), timeText = std::to_string(e.time_ms);
    const std::string* texts[] = {&e.event_id,     &e.run_id,     &e.station,       &seqText, &timeText, &e.time_zone,
                                  &e.tool_version, &e.tool_build, &e.operator_name, &e.type,  &data,     &e.prev_hash,
                                  &e.hash,         &body,         &e.chain};
    for (int column = 0; column < 15; ++column) {
      sqlite3_bind_text(insert, column + 1, texts[column]->c_str(), -1, SQLITE_TRANSIENT);
    }
    // seq and time_ms as integers, as the Store writes them
    sqlite3_bind_int64(insert, 4, e.seq);
    sqlite3_bind_int64(insert, 5, e.time_ms);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    seq = e.seq;
    hash = e.hash;
    ids.push_back(e.event_id);
  }
  sqlite3_finalize(insert);
  if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return {};
  }
  return ids;
}
