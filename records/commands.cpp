/*
 * Carries out the record commands: each one reads rows from a RecordSource, writes a table, CSV or
 * JSON to o.out, and returns an exit code. Rows are mostly printed as they arrive, so a read that
 * fails midway can leave partial output behind; the exit code and the message on o.err then tell.
 * Verify first streams the events through a ChainChecker and only then compares the chain ends
 * with a server, since it needs those ends. Status and Sync work on a record's path and a server's
 * address instead, and ask the server itself through CheckServer.
 */
#include "records/commands.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/event.h"
#include "record/pg_connection.h"
#include "record/uploader.h"
#include "records/chain_check.h"
#include "record/server_check.h"

namespace records {

using record::CheckServer;
using record::ServerCheck;

namespace {

using nlohmann::json;

// Any text a row holds, printable: bytes that are not UTF-8 become U+FFFD instead of ending the
// command.
std::string Dump(const json& j, int indent = -1) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

// A JSON array written element by element as the rows come, laid out as Dump(array, 2) lays it out.
class JsonArrayOut {
 public:
  // Keeps a reference, so the stream must outlive the writer. Call Add for each element, then End
  // once; without End the array stays unclosed.
  explicit JsonArrayOut(std::ostream& out) : out_(out) {}
  void Add(const json& element) {
    out_ << (first_ ? "[\n  " : ",\n  ");
    first_ = false;
    for (char c : Dump(element, 2)) {
      out_ << c;
      // A line break inside a JSON string is escaped, so a raw one here is layout. The two blanks
      // after it shift the whole element one level into the array.
      if (c == '\n') out_ << "  ";
    }
  }
  // With no element added the opening bracket was never written, so both brackets come from here.
  void End() { out_ << (first_ ? "[]\n" : "\n]\n"); }

 private:
  std::ostream& out_;
  // Chooses between the opening bracket and a comma in Add, and tells End whether anything was
  // written.
  bool first_ = true;
};

// The characters of UTF-8 text, as the stores count them (length()): its bytes that begin one.
std::size_t Chars(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them and
  // they are not counted. The two bytes C3 A9 count as one character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// One line of a table: each cell but the last padded to its column's width and two blanks.
void PrintRow(std::ostream& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    // A cell of 5 characters in a column of 8 gets 3 + 2 blanks. The min keeps the unsigned
    // subtraction from wrapping when a cell is wider than its column; such a cell still gets its
    // two blanks. The last cell gets none, so lines carry no trailing padding.
    if (i + 1 < cells.size()) line += std::string(widths[i] - std::min(widths[i], Chars(cells[i])) + 2, ' ');
  }
  out << line << '\n';
}

// Rows of text under a header, each column as wide as its widest cell; an empty row is a rule of
// dashes across the table.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // The widths need every row before the first is printed, which is why the table is held in
  // memory. Rows may differ in length; the longest one sets the number of columns.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Chars(row[i]));
  }
  std::size_t table_width = 0;
  // Two blanks follow each column but the last, as in PrintRow: widths 5, 3 and 4 make a rule of 7
  // + 5 + 4 = 16 dashes.
  for (std::size_t i = 0; i < widths.size(); ++i) table_width += widths[i] + (i + 1 < widths.size() ? 2 : 0);
  for (const auto& row : rows) {
    if (row.empty()) {
      out << std::string(table_width, '-') << '\n';
    } else {
      PrintRow(out, row, widths);
    }
  }
}

// Gives back the exit code, so that a caller can report and return in one statement.
int ReadFailed(const Output& o, const std::string& error) {
  return Fail(o, kExitUnreadable, "cannot read the record: " + error);
}

// A ratio of 0.875 prints as "87.5 %". Without a ratio the cell is a dash, which keeps "nothing to
// measure" apart from "0.0 %".
std::string Percent(std::int64_t part, std::int64_t whole) {
  const std::optional<double> ratio = Ratio(part, whole);
  if (!ratio) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * *ratio);
  return text;
}

// The ratio itself, not multiplied by 100 as in Percent; null where there is none.
json RatioJson(std::int64_t part, std::int64_t whole) {
  const std::optional<double> ratio = Ratio(part, whole);
  return ratio ? json(*ratio) : json(nullptr);
}

json OptionalJson(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string FirmwareCell(const std::optional<std::int64_t>& word) { return word ? FirmwareText(*word) : "-"; }

// The keys are the same for each run; a value the run lacks is null, not left out. The firmware
// word goes out twice, as text for people and as the number it was read from.
json RunJson(const RunRow& run) {
  return json{{"run_id", run.run_id},
              {"station", run.station},
              {"operator", run.operator_name},
              {"time_zone", run.time_zone},
              {"started_ms", run.started_ms},
              {"started", UtcTimeText(run.started_ms)},
              {"ended_ms", run.ended_ms},
              {"serial", OptionalJson(run.serial)},
              {"serial_read", OptionalJson(run.serial_read)},
              {"firmware", run.firmware_version ? json(FirmwareText(*run.firmware_version)) : json(nullptr)},
              {"firmware_version", run.firmware_version ? json(*run.firmware_version) : json(nullptr)},
              {"result", run.result},
              {"ended_by", OptionalJson(run.ended_by)},
              {"events", run.events}};
}

// Only chooses the wording when no run is listed: a filter that matches nothing is not the same as
// an empty record.
bool Filtered(const RunFilter& f) { return f.window.since || f.window.until || f.serial || f.station || f.result; }

// The event as exported: its body's fields with prev_hash and hash; the columns when the body
// is not JSON.
json EventJson(const EventRow& row) {
  // The arguments make parse return a discarded value instead of throwing, so one damaged body
  // does not end an export.
  json event = json::parse(row.body, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    // The raw body goes along as text, so that the export still shows what could not be read. Here
    // data is the column's text, not parsed JSON.
    event = json{{"event_id", row.event_id},
                 {"run_id", row.run_id},
                 {"station", row.station},
                 {"seq", row.seq},
                 {"time_ms", row.time_ms},
                 {"time_zone", row.time_zone},
                 {"tool_version", row.tool_version},
                 {"tool_build", row.tool_build},
                 {"operator", row.operator_name},
                 {"type", row.type},
                 {"data", row.data},
                 {"body", row.body}};
  }
  // Set after either branch. The hash is taken over prev_hash and the body, so neither can be read
  // from the body; both come from the columns.
  event["prev_hash"] = row.prev_hash;
  event["hash"] = row.hash;
  return event;
}

// An event's data for a person: as the body holds it (the same bytes the bench wrote, whichever store
// it comes from), a run's firmware word also as the window shows it.
std::string DataText(const EventRow& row) {
  // Three sources in turn: the body's data, the data column parsed as JSON, and the column's bare
  // text when that does not parse either.
  const json body = json::parse(row.body, nullptr, false);
  const bool whole = !body.is_discarded() && body.is_object() && body.contains("data");
  const json data = whole ? body["data"] : json::parse(row.data, nullptr, false);
  if (data.is_discarded()) return row.data;
  std::string text = Dump(data);
  // The type checks come before get, which would throw on a firmware word that is not a number.
  // The text form is put in front and the data stays complete behind it.
  if (row.type == record::kRunStarted && data.is_object() && data.contains("firmware_version") &&
      data["firmware_version"].is_number_integer()) {
    text = "firmware " + FirmwareText(data["firmware_version"].get<std::int64_t>()) + "; " + text;
  }
  return text;
}

// A chain for a person: its id and station(s), or the station whose older events it holds.
std::string ChainName(const std::string& chain, const std::set<std::string>& stations) {
  std::string names;
  for (const auto& station : stations) names += (names.empty() ? "" : ", ") + station;
  const std::string station_word = stations.size() == 1 ? "station " : "stations ";
  // Events without a chain id are chained per station, so the station is the only name such a
  // chain has.
  if (chain.empty()) return station_word + names + " (its events from before chain ids)";
  return "chain " + chain + " (" + station_word + names + ")";
}

// One finding of comparing a chain's end with the server's copy.
struct TailLine {
  // The key is the ChainKey that tells chains apart in the report; chain is the bare id, empty for
  // the older events, and decides the wording in ChainName.
  std::string key, chain;
  std::set<std::string> stations;
  TailFinding finding;
  std::int64_t file_seq = 0, server_seq = 0;
};

// Every finding but kPending returns from the switch with its own sentence; kPending leaves it and
// is worded below.
std::string Describe(const TailLine& t) {
  const std::string name = ChainName(t.chain, t.stations);
  const std::string file_seq = std::to_string(t.file_seq), server_seq = std::to_string(t.server_seq);
  switch (t.finding) {
    case TailFinding::kNotInFile:
      return name + ": the server holds it up to seq " + server_seq +
             " and this file holds none of it: this bench's record was replaced, or another bench records under "
             "this station's name";
    case TailFinding::kRewritten:
      // The seq named is the last one both sides hold, where CompareWithServer compared the
      // hashes: with the file at 120 and the server at 118 it is 118.
      return name + ": at seq " + std::to_string(std::min(t.file_seq, t.server_seq)) +
             " the file does not hold the event the server holds: the file was rewritten";
    case TailFinding::kLostTail:
      // With the file ending at seq 100 and the server at 103, the lost part is seq 101 to 103.
      return name + ": the server holds seq " + std::to_string(t.file_seq + 1) + " to " + server_seq +
             " beyond the file's last event (seq " + file_seq + "): the file lost its tail";
    case TailFinding::kPending:
      break;
  }
  // With the server at seq 95 and the file at 100 this says 5 events after seq 95 up to seq 100. A
  // server seq of 0 means that it holds none of the chain, so no starting point is named.
  const std::string pending = t.server_seq == 0 ? "none of its events up to seq " + file_seq + " is"
                                                : std::to_string(t.file_seq - t.server_seq) + " event(s) after seq " +
                                                      server_seq + " up to seq " + file_seq + " are not";
  return name + ": " + pending + " on the server yet: pending upload, not a fault";
}

// The hash of the chain's event at seq in a store, or empty when it holds none (or clashing ones).
bool HashAt(RecordSource& source, const ChainEnd& end, std::int64_t seq, std::string* hash, std::string* error) {
  // The file's ends carry the hash of their last event from the check, which saves a query.
  // ServerEnds fills in no hash, so the server is asked each time.
  if (end.seq == seq && !end.hash.empty()) {
    *hash = end.hash;
    return true;
  }
  std::vector<std::string> hashes;
  // One station is enough: an older chain belongs to a single station, and a newer one is named by
  // its chain id.
  const std::string station = end.stations.empty() ? std::string() : *end.stations.begin();
  if (!source.HashesAt(end.chain, station, seq, &hashes, error)) return false;
  hash->clear();
  // False is returned only when the read fails. A missing or ambiguous hash is a successful answer
  // with an empty text, which the caller must not take for a match.
  if (hashes.size() == 1) *hash = hashes.front();
  return true;
}

// Where the server's chains of the file's chain ids and stations end, by ChainKey.
bool ServerEnds(RecordSource& server, const std::map<std::string, ChainEnd>& file_ends,
                std::map<std::string, ChainEnd>* server_ends, std::string* error) {
  // An older chain has no id and is asked for by station alone. Asking by station also brings in
  // chains that the file does not hold at all, which CompareWithServer needs to find a replaced
  // record.
  std::vector<std::string> chains;
  std::set<std::string> stations;
  for (const auto& [key, end] : file_ends) {
    if (!end.chain.empty()) chains.push_back(end.chain);
    stations.insert(end.stations.begin(), end.stations.end());
  }
  std::vector<ChainEndRow> rows;
  if (!server.ChainEnds(chains, {stations.begin(), stations.end()}, &rows, error)) return false;
  for (const ChainEndRow& row : rows) {
    // Several rows may fall under one key, for instance one for each station of a chain; their
    // stations are gathered and the highest seq wins.
    ChainEnd& end = (*server_ends)[record::ChainKey(row.chain, row.station)];
    end.chain = row.chain;
    end.stations.insert(row.station);
    end.seq = std::max(end.seq, row.seq);
  }
  return true;
}

// Each chain's end in the file against the server's: the server's chains of the file's chain ids
// and stations, and at the last seq both hold, the event's hash on either side.
bool CompareWithServer(RecordSource& file, RecordSource& server, const std::map<std::string, ChainEnd>& file_ends,
                       std::vector<TailLine>* lines, std::size_t* compared, std::string* error) {
  std::map<std::string, ChainEnd> server_ends;
  if (!ServerEnds(server, file_ends, &server_ends, error)) return false;
  // The union of both sides' keys, so that a chain held by the server alone is compared too and
  // not passed over.
  std::set<std::string> keys;
  for (const auto& [key, end] : file_ends) keys.insert(key);
  for (const auto& [key, end] : server_ends) keys.insert(key);
  *compared = keys.size();
  // A side without the chain counts as ending at seq 0 with no stations.
  const ChainEnd none;
  for (const std::string& key : keys) {
    const auto in_file = file_ends.find(key);
    const auto on_server = server_ends.find(key);
    const ChainEnd& f = in_file != file_ends.end() ? in_file->second : none;
    const ChainEnd& s = on_server != server_ends.end() ? on_server->second : none;
    bool same = true;
    // Only a chain that both sides hold has a common event to compare. With the file at 120 and
    // the server at 118, both are asked for the hash at 118; otherwise same stays true and the
    // seqs alone decide.
    if (f.seq > 0 && s.seq > 0) {
      const std::int64_t at = std::min(f.seq, s.seq);
      std::string file_hash, server_hash;
      if (!HashAt(file, f, at, &file_hash, error) || !HashAt(server, s, at, &server_hash, error)) return false;
      // Two empty hashes are equal as text but prove nothing, so an empty one counts as a
      // difference.
      same = !file_hash.empty() && file_hash == server_hash;
    }
    std::set<std::string> names = f.stations;
    names.insert(s.stations.begin(), s.stations.end());
    // One comparison can yield several findings, or none; each becomes a line of its own with the
    // stations of both sides.
    for (TailFinding finding : CompareTails(f.seq, s.seq, same)) {
      lines->push_back({key, in_file != file_ends.end() ? f.chain : s.chain, names, finding, f.seq, s.seq});
    }
  }
  return true;
}

std::string BreakText(const ChainBreak& b) {
  // A break stores only its ChainKey. Building the key an older chain of this station would have,
  // and comparing, tells which of the two wordings fits.
  const bool older = b.chain == record::ChainKey("", b.station);
  return (older ? "station " + b.station : "chain " + b.chain + " (station " + b.station + ")") +
         ": first break at seq " + std::to_string(b.seq) + " (" + b.event_id + "): " + b.what;
}

// What verify found, for either report.
struct Verification {
  // VerifyChains fills this in steps, and both reports read it without changing it, so text and
  // JSON rest on the same findings.
  ChainChecker checker;
  std::vector<ChainBreak> breaks;
  std::optional<std::string> facts;  // where the derived facts differ from the events; empty: nowhere
  bool against_server = false;
  std::vector<TailLine> tails;  // each chain's end against the server's
  std::size_t compared = 0;     // chains compared with the server
  // Counts only the tails that IsFault accepts; events still waiting for upload are listed in
  // tails but do not count here.
  std::ptrdiff_t tail_faults = 0;
  bool FactsDiffer() const { return facts && !facts->empty(); }
  // Decides the exit code. Breaks in the chains, derived facts that differ and faulty tails each
  // suffice.
  bool Fault() const { return !breaks.empty() || FactsDiffer() || tail_faults > 0; }
};

json VerificationJson(const Verification& v) {
  json list = json::array();
  for (const auto& b : v.breaks) {
    list.push_back(
        json{{"chain", b.chain}, {"station", b.station}, {"seq", b.seq}, {"event_id", b.event_id}, {"what", b.what}});
  }
  const ChainChecker& checker = v.checker;
  json report{
      {"events", checker.Events()}, {"chains", checker.Chains()}, {"stations", checker.Stations()}, {"breaks", list}};
  // Only when they differ, so that a file and the server's copy of it report alike.
  if (v.FactsDiffer()) report["derived_facts"] = *v.facts;
  // The server part is left out when no server was compared, so that its absence cannot be read as
  // zero differences.
  if (v.against_server) {
    json differences = json::array();
    for (const auto& t : v.tails) {
      // This is the ChainKey, as in the breaks above, so that entries of both lists can be
      // matched.
      differences.push_back(json{{"chain", t.key},
                                 {"stations", t.stations},
                                 {"kind", TailFindingName(t.finding)},
                                 {"fault", IsFault(t.finding)},
                                 {"file_seq", t.file_seq},
                                 {"server_seq", t.server_seq},
                                 {"what", Describe(t)}});
    }
    report["server"] = json{{"chains", v.compared}, {"faults", v.tail_faults}, {"differences", differences}};
  }
  return report;
}

void PrintVerification(std::ostream& out, const Verification& v) {
  // This line speaks of the chains alone; differing run facts or server faults may still follow
  // it.
  if (v.breaks.empty()) {
    out << v.checker.Events() << " events in " << v.checker.Chains() << " chain(s) of " << v.checker.Stations()
        << " station(s): every chain verifies\n";
  }
  for (const auto& b : v.breaks) out << BreakText(b) << '\n';
  if (v.FactsDiffer()) out << "the run facts are not what the events give: " << *v.facts << '\n';
  if (v.against_server) {
    for (const auto& t : v.tails) out << Describe(t) << '\n';
    out << v.compared << " chain(s) compared with the server: "
        << (v.tail_faults == 0 ? std::string("no fault") : std::to_string(v.tail_faults) + " fault(s)") << '\n';
  }
}

// Does the work for Verify and VerifyAgainstServer; a null server means the record is checked by
// itself. A read failure ends it without a report, since a verdict on part of the events would
// mislead.
int VerifyChains(RecordSource& source, RecordSource* server, const Output& o) {
  Verification v;
  std::string error;
  if (!source.ForEachEvent(
          [&](const EventRow& row) {
            // Goes on after a break: the other chains still need checking, and the ends compared
            // below must come from the last events.
            v.checker.Add(row);
            return true;
          },
          &error)) {
    return ReadFailed(o, error);
  }
  v.facts = source.DerivedFactsDifference();
  v.against_server = server != nullptr;
  // Must follow the event loop, because checker.Ends() is complete only then. Only the file's
  // chains are recomputed; the server is asked for its ends and for single hashes.
  if (server != nullptr && !CompareWithServer(source, *server, v.checker.Ends(), &v.tails, &v.compared, &error)) {
    return ReadFailed(o, error);
  }
  v.breaks = v.checker.Breaks();
  v.tail_faults = std::count_if(v.tails.begin(), v.tails.end(), [](const TailLine& t) { return IsFault(t.finding); });
  if (o.json) {
    o.out << Dump(VerificationJson(v), 2) << '\n';
  } else {
    PrintVerification(o.out, v);
  }
  return v.Fault() ? kExitBroken : kExitOk;
}

}  // namespace

// Writes to o.err, so that o.out carries only results even with JSON output. The code is handed
// back unchanged for the caller to return.
int Fail(const Output& o, int code, const std::string& text) {
  if (o.json) {
    o.err << Dump(json{{"error", text}}) << '\n';
  } else {
    o.err << "hbcal-records: " << text << '\n';
  }
  return code;
}

int ListRuns(RecordSource& source, const RunFilter& filter, const Output& o) {
  std::string error;
  if (o.json) {
    JsonArrayOut array(o.out);
    // The widths are of no use to JSON, so false is passed and the callback ignores them; the
    // table below passes true.
    const bool ok = source.ForEachRun(
        filter, false,
        [&](const RunRow& run, const RunWidths&) {
          array.Add(RunJson(run));
          // Turns false once the stream has failed, for example on a closed pipe, and the stream
          // is tested again after the loop to choose the exit code.
          return static_cast<bool>(o.out);
        },
        &error);
    // Returns before End, so after a failed read the output is an unclosed array that a JSON
    // parser rejects, not a short list that looks complete.
    if (!ok) return ReadFailed(o, error);
    array.End();
    return o.out ? kExitOk : kExitUnreadable;
  }
  const std::vector<std::string> header{"STARTED (UTC)", "STATION", "OPERATOR", "SERIAL",
                                        "FIRMWARE",      "RESULT",  "EVENTS",   "RUN"};
  // Stays empty until the first row arrives, which also tells whether the header has been printed
  // and, after the loop, whether there was any run.
  std::vector<std::size_t> widths;
  const bool ok = source.ForEachRun(
      filter, true,
      [&](const RunRow& run, const RunWidths& w) {
        if (widths.empty()) {  // every row carries the widest cells: the table's layout is known at once
          constexpr std::size_t kTimeWidth = 24, kResultWidth = 10;  // 2026-12-15T15:49:42.123Z, incomplete
          widths = {kTimeWidth, w.station,    w.operator_name, w.serial_text,
                    w.firmware, kResultWidth, w.events,        w.run_id};
          // The widths given cover the cells but not the headings: a widest serial of 4 characters
          // is raised to 6 for "SERIAL".
          for (std::size_t i = 0; i < header.size(); ++i) widths[i] = std::max(widths[i], Chars(header[i]));
          PrintRow(o.out, header, widths);
        }
        PrintRow(o.out,
                 {UtcTimeText(run.started_ms), run.station, run.operator_name, run.serial_text,
                  FirmwareCell(run.firmware_version), run.result, std::to_string(run.events), run.run_id},
                 widths);
        return static_cast<bool>(o.out);
      },
      &error);
  if (!ok) return ReadFailed(o, error);
  if (widths.empty()) o.out << (Filtered(filter) ? "no runs match\n" : "the record holds no runs\n");
  return o.out ? kExitOk : kExitUnreadable;
}

// JSON is written row by row, while the table is collected first, since PrintTable has to measure
// all cells. Memory for the table grows with the unit's events.
int History(RecordSource& source, const std::string& serial, const Output& o, const Window& window) {
  std::string error;
  if (o.json) {
    JsonArrayOut array(o.out);
    const bool ok = source.ForEachUnitEvent(
        serial, window,
        [&](const EventRow& row) {
          array.Add(EventJson(row));
          return static_cast<bool>(o.out);
        },
        &error);
    if (!ok) return ReadFailed(o, error);
    array.End();
    return o.out ? kExitOk : kExitUnreadable;
  }
  std::vector<std::vector<std::string>> rows{{"TIME (UTC)", "STATION", "OPERATOR", "RUN", "TYPE", "DATA"}};
  const bool ok = source.ForEachUnitEvent(
      serial, window,
      [&](const EventRow& row) {
        rows.push_back({UtcTimeText(row.time_ms), row.station, row.operator_name, row.run_id, row.type, DataText(row)});
        return true;
      },
      &error);
  if (!ok) return ReadFailed(o, error);
  // The header is the first row, so a size of 1 means that no event was found.
  if (rows.size() == 1) {
    o.out << "no run read or wrote serial " << serial << (window.since || window.until ? " in the window" : "") << '\n';
  } else {
    PrintTable(o.out, rows);
  }
  return kExitOk;
}

// Rows come grouped from the source; here they are only given their ratios and laid out, from the
// same counts for JSON and table.
int Yield(RecordSource& source, YieldGroup by, const Output& o, const RunFilter& filter) {
  std::vector<YieldRow> rows;
  std::string error;
  if (!source.Yield(by, filter, &rows, &error)) return ReadFailed(o, error);
  if (o.json) {
    json all = json::array();
    for (const auto& row : rows) {
      all.push_back(json{{"group", row.group},
                         {"total", row.total},
                         {"runs", row.runs},
                         {"passed_runs", row.passed_runs},
                         {"report_yield", RatioJson(row.passed_runs, row.runs)},
                         {"units", row.units},
                         {"passed_units", row.passed_units},
                         {"unit_yield", RatioJson(row.passed_units, row.units)},
                         {"first_pass_units", row.first_pass_units},
                         {"first_pass_yield", RatioJson(row.first_pass_units, row.units)},
                         {"retests", row.retests}});
    }
    o.out << Dump(all, 2) << '\n';
    return kExitOk;
  }
  const char* heading = by == YieldGroup::kDay ? "DAY" : by == YieldGroup::kStation ? "STATION" : "OPERATOR";
  std::vector<std::vector<std::string>> table{
      {heading, "RUNS", "PASSED", "REPORT YIELD", "UNITS", "UNIT YIELD", "FIRST-PASS YIELD", "RETESTS"}};
  for (const auto& row : rows) {
    // The empty row is what PrintTable turns into dashes.
    if (row.total) table.emplace_back();  // a rule above the sum, so that a group called "total" is not taken for it
    table.push_back({row.group, std::to_string(row.runs), std::to_string(row.passed_runs),
                     Percent(row.passed_runs, row.runs), std::to_string(row.units),
                     Percent(row.passed_units, row.units), Percent(row.first_pass_units, row.units),
                     std::to_string(row.retests)});
  }
  PrintTable(o.out, table);
  // Looks at the last row alone; with no rows at all nothing is added.
  if (!rows.empty() && rows.back().runs == 0) o.out << "no tested runs: no yield to compute\n";
  return kExitOk;
}

int ExportCsv(RecordSource& source, const Output& o, const Window& window) {
  // The columns must stay in the order of the fields written below. Each line, this one included,
  // ends in CR LF.
  o.out << "run_id,station,operator,time_zone,started,ended,serial,firmware,result,ended_by,events,serial_read,"
           "firmware_version\r\n";
  // The record's texts go out spreadsheet-safe; the times, result, counts and firmware are this
  // program's own.
  RunFilter filter;
  // Only the window is set, so runs of any station, serial or result go out.
  filter.window = window;
  std::string error;
  const bool ok = source.ForEachRun(
      filter, false,
      [&](const RunRow& run, const RunWidths&) {
        // A missing serial, ended_by or firmware gives an empty field, not a word, and the number
        // of columns stays the same. The firmware stands as text in the eighth column and as the
        // plain number in the last.
        o.out << CsvTextField(run.run_id) << ',' << CsvTextField(run.station) << ',' << CsvTextField(run.operator_name)
              << ',' << CsvTextField(run.time_zone) << ',' << UtcTimeText(run.started_ms) << ','
              << UtcTimeText(run.ended_ms) << ',' << CsvTextField(run.serial.value_or("")) << ','
              << (run.firmware_version ? FirmwareText(*run.firmware_version) : "") << ',' << run.result << ','
              << CsvTextField(run.ended_by.value_or("")) << ',' << run.events << ','
              << CsvTextField(run.serial_read.value_or("")) << ','
              << (run.firmware_version ? std::to_string(*run.firmware_version) : "") << "\r\n";
        return static_cast<bool>(o.out);
      },
      &error);
  if (!ok) return ReadFailed(o, error);
  return o.out ? kExitOk : kExitUnreadable;
}

int ExportJsonLines(RecordSource& source, const Output& o, const Window& window) {
  std::string error;
  const bool ok = source.ForEachEvent(
      [&](const EventRow& row) {
        // Dump without an indent writes no line breaks and escapes those inside strings, so each
        // event takes exactly one line.
        o.out << Dump(EventJson(row)) << '\n';
        return static_cast<bool>(o.out);
      },
      &error, window);
  if (!ok) return ReadFailed(o, error);
  return o.out ? kExitOk : kExitUnreadable;
}

int Verify(RecordSource& source, const Output& o) { return VerifyChains(source, nullptr, o); }

// The file is the side whose chains are recomputed, so the order of the two sources matters.
int VerifyAgainstServer(RecordSource& file, RecordSource& server, const Output& o) {
  return VerifyChains(file, &server, o);
}

namespace {

// A time of 0 stands for "has not happened", so it is not shown as a date in 1970.
std::string When(std::int64_t ms) { return ms == 0 ? std::string("-") : UtcTimeText(ms); }

// "yes, as ROLE; it may insert events", or why not.
std::string ReachedText(const ServerCheck& c) {
  if (!c.reached) return "no: " + c.error;
  std::string text = "yes, as " + c.role + "; " + (c.may_insert ? "it may insert events" : "it may not insert events");
  // A server can be reached and still have something to report, so the error is added to a "yes"
  // as well.
  if (!c.error.empty()) text += " (" + c.error + ")";
  return text;
}

// An empty check means that no server was asked: server_reached is then null, where false means
// asked without success.
json ServerJson(const std::string& server, const std::string& protection, const std::optional<ServerCheck>& c) {
  json j{{"server", server}, {"server_connection", protection}};
  j["server_reached"] = c ? json(c->reached) : json(nullptr);
  // Role and insert right are known only after a connection, so they are null without one; a false
  // would claim that the server had refused.
  j["server_role"] = c && c->reached ? json(c->role) : json(nullptr);
  j["may_insert"] = c && c->reached ? json(c->may_insert) : json(nullptr);
  // A negative version means that none was read, and becomes null; 0 is kept as an answer.
  j["server_schema"] = c && c->schema_version >= 0 ? json(c->schema_version) : json(nullptr);
  j["server_error"] = c && !c->error.empty() ? json(c->error) : json(nullptr);
  return j;
}

json RecordStatusJson(const std::string& path, const RecordStatus& s) {
  return json{{"record", path},
              {"exists", s.exists},
              {"runs", s.runs},
              {"events", s.events},
              {"pending", s.pending},
              {"oldest_pending_ms", s.oldest_pending_ms},
              {"last_upload_ms", s.last_upload_ms},
              {"last_error", s.last_error},
              {"last_error_ms", s.last_error_ms},
              {"set_aside", s.set_aside},
              {"last_set_aside", s.last_set_aside}};
}

// The record's lines of the status: its runs and events, and what has been uploaded of them.
void PrintRecordStatus(std::ostream& out, const std::string& path, const RecordStatus& s, const Window& window,
                       const std::string& server) {
  out << "record:          " << path << '\n';
  // Nothing below has a meaning for a record that does not exist yet, and the missing file is no
  // error.
  if (!s.exists) {
    out << "                 not made yet (the first unit connected makes it)\n";
    return;
  }
  const char* in_window = window.since || window.until ? " (started in the window)" : "";
  out << "runs:            " << s.runs << in_window << "\nevents:          " << s.events << '\n'
      << (server.empty() ? "not uploaded:    " + std::to_string(s.pending) + " (no records server configured)"
                         : "pending upload:  " + std::to_string(s.pending))
      << "\noldest pending:  " << When(s.oldest_pending_ms) << "\nlast upload:     " << When(s.last_upload_ms)
      << "\nlast error:      " << (s.last_error.empty() ? "-" : When(s.last_error_ms) + " " + s.last_error)
      << "\nset aside:       " << s.set_aside << (s.set_aside > 0 ? " (the latest: " + s.last_set_aside + ")" : "")
      << '\n';
}

}  // namespace

// An unreachable server is a finding to print, not a failure: once the record has been read, the
// exit code is kExitOk.
int Status(const std::string& path, const std::string& server, const Window& window, const Output& o) {
  RecordStatus s;
  std::string error;
  if (!ReadRecordStatus(path, window, &s, &error)) return Fail(o, kExitUnreadable, "cannot read the record " + error);
  // How an upload reaches the server, as the uploader would connect now, and whether it does.
  const record::ServerConnection connection = record::PlanServerConnection(server, record::SystemPgEnvironment());
  // Either how the connection would be protected or, when the plan has a problem, that problem in
  // its place; empty without a server.
  const std::string protection = server.empty()               ? ""
                                 : connection.problem.empty() ? connection.mode
                                                              : connection.problem;
  std::optional<ServerCheck> check;
  // Left unset without a server, which leaves out the last line of the text and gives nulls in the
  // JSON.
  if (!server.empty()) check = CheckServer(server);
  if (o.json) {
    json report = RecordStatusJson(path, s);
    // update would overwrite equal keys; the two objects share none, so the report stays one flat
    // object.
    report.update(ServerJson(server, protection, check));
    o.out << Dump(report, 2) << '\n';
    return kExitOk;
  }
  PrintRecordStatus(o.out, path, s, window, server);
  o.out << "server:          " << (server.empty() ? "-" : server + " (" + protection + ")") << '\n';
  if (check) o.out << "server reached:  " << ReachedText(*check) << '\n';
  return kExitOk;
}

// Checks in order the record, the connection and the right to insert, each with its own message,
// and only then uploads.
int Sync(const std::string& path, const std::string& server, const Output& o) {
  // A wrong path is no record with nothing to send: say so before the server is asked anything.
  std::string error;
  if (!OpenLocalRecord(path, &error)) return Fail(o, kExitUnreadable, "cannot read the record " + error);
  // Asked even when nothing waits: a sync that sends nothing still says whether it could have.
  const ServerCheck check = CheckServer(server);
  if (!check.reached) return Fail(o, kExitServer, "the records server cannot be reached: " + check.error);
  // Tested before the upload, so that a missing right is told once with its remedy and not as an
  // error of the first batch.
  if (!check.may_insert) {
    return Fail(o, kExitServer,
                "the records server was reached as " + check.role +
                    ", which may not insert events (hbcal.events): the database's owner gives a bench its role with "
                    "hbcal-records init-server URL --bench STATION" +
                    (check.error.empty() ? "" : " (" + check.error + ")"));
  }
  record::UploaderOptions options;
  options.store_path = path;
  options.server_url = server;
  // Start is not called on this uploader, as UploadPending demands: the pass runs on this thread
  // and returns when it is over.
  record::Uploader uploader(options);
  const record::UploadPass pass = uploader.UploadPending();
  // Printed even when the pass failed, because batches committed before the error are on the
  // server; the error follows on o.err.
  if (o.json) {
    o.out << Dump(json{{"server_reached", true},
                       {"server_role", check.role},
                       {"may_insert", true},
                       {"sent", pass.sent},
                       {"set_aside", pass.set_aside}},
                  2)
          << '\n';
  } else {
    o.out << "server reached as " << check.role << "; it may insert events\nsent " << pass.sent << " event(s)"
          << (pass.set_aside > 0 ? ", set aside " + std::to_string(pass.set_aside) + " the server refused" : "")
          << '\n';
  }
  // Events set aside do not change the exit code; only a pass that was stopped by an error does.
  if (!pass.ok) return Fail(o, kExitServer, "upload stopped: " + pass.error);
  return kExitOk;
}

}  // namespace records
