#pragma once
// Where hbcal-records reads the record from: the bench's SQLite file or the line's server. Both
// give the same rows in the same order (each station's events by seq, stations by name), so every
// command gives the same result on either; rows stream, nothing is held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace records {

// An event's columns as stored.
struct EventRow {
  std::string event_id, run_id, station;
  std::int64_t seq = 0, time_ms = 0;
  std::string time_zone, tool_version, tool_build, operator_name, type, data, prev_hash, hash, body;
};

// What the run summaries need of an event: its place and the few data fields that decide a run,
// picked out of data by the store itself (a null or missing field is nullopt).
// The text is the store's own, valid only while the row is visited: copy what outlives it.
struct FactRow {
  std::string_view run_id, station, operator_name, time_zone, type;
  std::int64_t time_ms = 0;
  std::optional<std::string_view> serial;    // run_started, serial_number_written
  std::optional<std::string_view> firmware;  // run_started
  std::optional<std::string_view> test, outcome;  // test_result
  std::optional<std::string_view> reason;    // run_ended
};

// Which events' facts: all, or only those a run's result and unit come from (run_started,
// serial_number_written, test_result): enough for yield, and under half the rows.
enum class Facts { kAll, kForYield };
inline constexpr const char* kYieldTypes = "('run_started', 'serial_number_written', 'test_result')";

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Each returns false with the reason in *error when the store cannot be read to the end; rows
  // already given stay given. A visitor returning false stops the walk (not an error).
  virtual bool ForEachEvent(const std::function<bool(const EventRow&)>& visit, std::string* error) = 0;
  virtual bool ForEachFact(const std::function<bool(const FactRow&)>& visit, std::string* error,
                           Facts which = Facts::kAll) = 0;
};

// The SQL the bench file's facts are read with: for yield from its run_facts table when it has
// one (a file made by another program may not), else from the events.
std::string LocalFactsQuery(Facts which, bool with_run_facts);

// The file is opened read-only; a missing file is an error, not a new empty record.
std::unique_ptr<RecordSource> OpenLocalRecord(const std::string& path, std::string* error);
std::unique_ptr<RecordSource> OpenServerRecord(const std::string& url, std::string* error);

}  // namespace records
