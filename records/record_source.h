#pragma once
// Where hbcal-records reads the record from: the bench's SQLite file or the line's server. Both
// answer each read with one query over the runs they keep beside their events (run_queries.h), and
// give the same rows in the same order; so every command gives the same result on either. Only
// the events walk (export, verify) streams events: the canonical walk, chains by their id (the
// older events, which have none, first, by station), each chain's events by seq. Rows stream,
// nothing is held.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_queries.h"
#include "records/run_rules.h"

namespace records {

// An event's columns as stored.
struct EventRow {
  std::string event_id, run_id, station;
  std::int64_t seq = 0, time_ms = 0;
  std::string time_zone, tool_version, tool_build, operator_name, type, data, prev_hash, hash, body;
  std::string chain;  // the chain id; "" for an event written before files had one (or a store without the column)
};

// The last seq of a chain's events at one station.
struct ChainEndRow {
  std::string chain, station;
  std::int64_t seq = 0;
};

// A run as the store keeps it (RunsQuery's columns).
struct RunRow {
  std::string run_id, station, operator_name, time_zone;
  std::int64_t started_ms = 0, ended_ms = 0;
  std::optional<std::string> serial;       // the unit: the serial written in the run, else the one read
  std::optional<std::string> serial_read;  // read at its start
  std::string serial_text;                 // for a person: the unit's serial, "-", or "S (read R)"
  std::optional<std::int64_t> firmware_version;
  std::string result;
  std::optional<std::string> ended_by;  // run_ended's reason; none while the run has none
  std::int64_t events = 0;
};
// The widest cells of every run a read gives, in characters, for a table printed as it streams.
struct RunWidths {
  std::size_t station = 0, operator_name = 0, serial_text = 0, firmware = 0, events = 0, run_id = 0;
};

// A row's columns as text, or null; valid while the row is visited.
struct Columns {
  std::function<const char*(int)> text;
  std::int64_t Int(int i) const {
    const char* t = text(i);
    return t ? std::strtoll(t, nullptr, 10) : 0;
  }
  std::string Str(int i) const {
    const char* t = text(i);
    return t ? t : "";
  }
  std::optional<std::string> Opt(int i) const {
    const char* t = text(i);
    return t ? std::optional<std::string>(t) : std::nullopt;
  }
  std::optional<std::int64_t> OptInt(int i) const {
    const char* t = text(i);
    return t ? std::optional<std::int64_t>(std::strtoll(t, nullptr, 10)) : std::nullopt;
  }
};

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Each returns false with the reason in *error when the store cannot be read to the end; rows
  // already given stay given. A visitor returning false stops the read (not an error).

  // The runs the filter keeps, by start (ties by run id). With widths, the widest cells of them all
  // come with each row (the store works them out before the first row).
  bool ForEachRun(const RunFilter& filter, bool widths,
                  const std::function<bool(const RunRow&, const RunWidths&)>& visit, std::string* error);
  // The yield rows by group, then the total (YieldQuery).
  bool Yield(YieldGroup by, const RunFilter& filter, std::vector<YieldRow>* rows, std::string* error);
  // The events of a unit's runs in history order (HistoryQuery).
  bool ForEachUnitEvent(const std::string& serial, const Window& window,
                        const std::function<bool(const EventRow&)>& visit, std::string* error);
  // The events in the canonical walk: all, or those of the runs that started in the window.
  bool ForEachEvent(const std::function<bool(const EventRow&)>& visit, std::string* error, const Window& window = {});

  // Any other read of run_queries.h, made for the store's dialect, each row's columns given to visit.
  bool Select(const std::function<Query(Dialect)>& make, const std::function<bool(const Columns&)>& visit,
              std::string* error);

  // The last seq of each (chain, station) whose chain id is one of chains or whose station is one
  // of stations, in no order.
  virtual bool ChainEnds(const std::vector<std::string>& chains, const std::vector<std::string>& stations,
                         std::vector<ChainEndRow>* ends, std::string* error) = 0;
  // The hash of each event at seq in the chain (chain id, or "" and the station for an older
  // event); none when it holds no such event (a server may hold clashing ones).
  virtual bool HashesAt(const std::string& chain, const std::string& station, std::int64_t seq,
                        std::vector<std::string>* hashes, std::string* error) = 0;
  // The runs the store keeps checked against its events: nullopt when it keeps none, else the first
  // difference, empty when there is none.
  virtual std::optional<std::string> DerivedFactsDifference() = 0;

 protected:
  // What the store keeps beyond the runs' facts for the yields to read.
  virtual RunsKeep Keeps() const { return RunsKeep::kFacts; }
  virtual Dialect SqlDialect() const = 0;
  // The store's runs can be read (the file may make them for an older record; the server's schema
  // may predate them); false with the reason.
  virtual bool RunsReadable(std::string* error) = 0;
  // Runs one query, each row's columns given to visit.
  virtual bool Rows(const Query& query, const std::function<bool(const Columns&)>& visit, std::string* error) = 0;
  // The canonical walk of the events, `filter` (with its parameters) applied when not empty.
  virtual bool Walk(const std::string& filter, const std::vector<std::string>& params,
                    const std::function<bool(const Columns&)>& visit, std::string* error) = 0;
};

// The file is opened read-only; a missing file, a directory or a file that is no record is an
// error that says which (path: "no such file", "is a directory", "not a record (no events table)",
// ...), never SQLite's own words alone. A record older than the runs table is read through runs
// made in memory from its events.
std::unique_ptr<RecordSource> OpenLocalRecord(const std::string& path, std::string* error);
std::unique_ptr<RecordSource> OpenServerRecord(const std::string& url, std::string* error);

// What hbcal-records status tells of a bench's file (StatusQuery), read without writing.
struct RecordStatus {
  bool exists = false;  // false: no hbcal has recorded anything there yet
  std::int64_t runs = 0, events = 0, pending = 0, oldest_pending_ms = 0;  // of the runs in the window
  std::int64_t last_upload_ms = 0;                                        // 0 when never
  std::string last_error;
  std::int64_t last_error_ms = 0;
  std::int64_t set_aside = 0;  // events the server refused and that are not on it since
  std::string last_set_aside;  // the latest of them: "EVENT_ID: the server's reason"
};
// False with *error (as OpenLocalRecord words it) when the file is there but cannot be read.
bool ReadRecordStatus(const std::string& path, const Window& window, RecordStatus* status, std::string* error);

}  // namespace records
