/*
 * Turns an event into canonical JSON bytes, links it to its predecessor by SHA-256 and checks such
 * links. On writing, Chain sets the number and hashes and returns the very body it hashed. On
 * checking, ChainFault hashes the stored body as it stands, then reads it back with EventFromBody
 * and compares it with the columns. Both ways rely on CanonicalBody, so a change to its keys or
 * formatting changes the hashes of new events.
 */
#include "record/event.h"

#include <openssl/evp.h>

#include <array>
#include <optional>

namespace record {

namespace {
// Takes lowercase digits alone, as Hex writes them; an uppercase hash is refused.
std::optional<std::array<std::uint8_t, 32>> Unhex32(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) return std::nullopt;
    // The high digit comes first: "a7" gives 10, then 10 << 4 | 7 = 167.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}
}  // namespace

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string ChainKey(std::string_view chain, std::string_view station) {
  return chain.empty() ? "station:" + std::string(station) : std::string(chain);
}

nlohmann::json BodyObject(const Event& e) {
  nlohmann::json body = {{"event_id", e.event_id},
                         {"run_id", e.run_id},
                         {"station", e.station},
                         {"seq", e.seq},
                         {"time_ms", e.time_ms},
                         {"time_zone", e.time_zone},
                         {"tool_version", e.tool_version},
                         {"tool_build", e.tool_build},
                         {"operator", e.operator_name},
                         {"type", e.type},
                         {"data", e.data}};
  // An event without a chain id gets no key at all, not an empty one; EventFromBody reads the
  // missing key back as "".
  if (!e.chain.empty()) body["chain"] = e.chain;
  return body;
}

std::string Canonical(const nlohmann::json& j) {
  // Strings are valid UTF-8 by the time they get here (the configuration refuses others); a
  // stray byte would be replaced rather than thrown at the writer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CanonicalBody(const Event& e) { return Canonical(BodyObject(e)); }

std::string ChainHash(std::string_view prevHash, std::string_view body) {
  const auto prev = Unhex32(prevHash);
  if (!prev) return {};
  // Built with an explicit length, since raw hash bytes may be zero.
  std::string input(reinterpret_cast<const char*>(prev->data()), prev->size());
  input.append(body);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return Hex(digest.data(), length);
}

// The chain id must be set before the call, as it is part of the body; so is seq, which is why it
// is assigned before the dump. With lastSeq 0 and an empty lastHash the event gets seq 1 and 64
// zeros as prev_hash. A malformed lastHash leaves hash empty.
std::string Chain(Event& e, std::int64_t lastSeq, const std::string& lastHash) {
  e.seq = lastSeq + 1;
  e.prev_hash = lastHash.empty() ? kNoPreviousHash : lastHash;
  std::string body = CanonicalBody(e);
  e.hash = ChainHash(e.prev_hash, body);
  return body;
}

// Bad JSON parses to a discarded value, which is no object; a missing key or wrong type throws and
// is caught below. On false, out may be partly filled.
bool EventFromBody(std::string_view body, Event& out) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  try {
    out.event_id = j.at("event_id").get<std::string>();
    out.run_id = j.at("run_id").get<std::string>();
    out.station = j.at("station").get<std::string>();
    out.seq = j.at("seq").get<std::int64_t>();
    out.time_ms = j.at("time_ms").get<std::int64_t>();
    out.time_zone = j.at("time_zone").get<std::string>();
    out.tool_version = j.at("tool_version").get<std::string>();
    out.tool_build = j.at("tool_build").get<std::string>();
    out.operator_name = j.at("operator").get<std::string>();
    out.type = j.at("type").get<std::string>();
    out.data = j.at("data");
    out.chain = j.contains("chain") ? j.at("chain").get<std::string>() : std::string();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return out.data.is_object();
}

std::string ChainFault(const Event& columns, std::string_view body, const ChainTip& tip) {
  // Tip seq 0 means no event yet, so it cannot be a duplicate. With the tip at 5, seq 8 gives
  // "expected seq 6: events are missing", seq 3 only "expected seq 6".
  if (tip.seq > 0 && columns.seq == tip.seq) return "seq " + std::to_string(columns.seq) + " is there twice";
  if (columns.seq != tip.seq + 1) {
    return "expected seq " + std::to_string(tip.seq + 1) + (columns.seq > tip.seq + 1 ? ": events are missing" : "");
  }
  if (columns.prev_hash != tip.hash) return "prev_hash is not the previous event's hash";
  if (ChainHash(columns.prev_hash, body) != columns.hash) return "hash does not match the body";
  Event fromBody;
  if (!EventFromBody(body, fromBody)) return "body is not an event";
  if (columns.data.is_discarded()) return "columns differ from the body";
  try {
    // Both sides are dumped afresh, so key order within the data column makes no difference.
    return CanonicalBody(fromBody) == CanonicalBody(columns) ? "" : "columns differ from the body";
  } catch (const nlohmann::json::exception&) {  // a column that is not UTF-8 cannot be canonical
    return "columns differ from the body";
  }
}

}  // namespace record
