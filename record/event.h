#pragma once
// One event of the production record, its canonical bytes and its place in the station's hash
// chain.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace record {

inline constexpr std::string_view kRunStarted = "run_started";
inline constexpr std::string_view kCalibrationSaved = "calibration_saved";
inline constexpr std::string_view kSerialNumberWritten = "serial_number_written";
inline constexpr std::string_view kTestResult = "test_result";
inline constexpr std::string_view kRunEnded = "run_ended";

// An event's fields as both stores keep them, in their order (`data`, index 10, is JSON), and the
// same with the chain id, which records made before it was kept lack.
inline constexpr const char* kEventFields =
    "event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator, type, data, "
    "prev_hash, hash, body";
inline constexpr const char* kEventColumns =
    "event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator, type, data, "
    "prev_hash, hash, body, chain";
static_assert(std::string_view(kEventColumns).starts_with(kEventFields) &&
              std::string_view(kEventColumns).substr(std::string_view(kEventFields).size()) == ", chain");

// The previous hash of a chain's first event.
inline const std::string kNoPreviousHash(64, '0');

struct Event {
  // Made on the bench when the event happens.
  std::string event_id;
  std::string run_id;
  std::string station;
  std::int64_t time_ms = 0;
  std::string time_zone;
  std::string tool_version;
  std::string tool_build;
  std::string operator_name;  // "operator"
  std::string type;
  nlohmann::json data = nlohmann::json::object();
  // Given when the event is written: its chain's next number and the hashes.
  std::int64_t seq = 0;
  std::string prev_hash;
  std::string hash;
  // The record file's chain id ("chain" in the body), given with seq. Events written before
  // files had a chain id have none ("") and are chained per station.
  std::string chain;
};

// The key an event's chain is known by: its chain id, or "station:NAME" for an event written
// before files had one (those chain per station).
std::string ChainKey(std::string_view chain, std::string_view station);

// The JSON object of every field but prev_hash and hash; "chain" only when the event has one.
nlohmann::json BodyObject(const Event& e);
// The canonical bytes: BodyObject dumped with keys sorted, no whitespace, UTF-8.
std::string CanonicalBody(const Event& e);
std::string Canonical(const nlohmann::json& j);
// Lowercase hex SHA-256 over the 32 raw bytes of prevHash followed by body; empty when prevHash
// is not 64 hex digits.
std::string ChainHash(std::string_view prevHash, std::string_view body);
// Seq, prev_hash and hash for an event that follows (lastSeq, lastHash) of its chain; returns
// the body.
std::string Chain(Event& e, std::int64_t lastSeq, const std::string& lastHash);

// Reads an event back from its body (the columns' source); false when body is not one.
bool EventFromBody(std::string_view body, Event& out);

// Where a chain stands: its last event's seq and hash (0 and kNoPreviousHash before the
// first).
struct ChainTip {
  std::int64_t seq = 0;
  std::string hash = kNoPreviousHash;
};
// The first fault of one event (its columns and its body) against its chain's tip; empty when it
// follows on: seq one more, prev_hash the tip's hash, hash over prev_hash and body, and the columns
// equal to the body's fields. Every verifier of the record asks this one rule.
std::string ChainFault(const Event& columns, std::string_view body, const ChainTip& tip);

std::string Hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace record
