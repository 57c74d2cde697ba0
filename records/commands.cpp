#include "records/commands.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/run_summary.h"

namespace records {

namespace {

using nlohmann::json;

// Any text a row holds, printable: bytes that are not UTF-8 become U+FFFD instead of ending the
// command.
std::string Dump(const json& j, int indent = -1) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

// Rows of text under a header, each column as wide as its widest cell.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

int ReadFailed(const Output& o, const std::string& error) {
  o.err << "hbcal-records: cannot read the record: " << error << '\n';
  return kExitUnreadable;
}

std::string Percent(int part, int whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * Ratio(part, whole));
  return text;
}

json RunJson(const RunSummary& run) {
  return json{{"run_id", run.run_id},
              {"station", run.station},
              {"operator", run.operator_name},
              {"time_zone", run.time_zone},
              {"started_ms", run.started_ms},
              {"started", UtcTimeText(run.started_ms)},
              {"ended_ms", run.ended_ms},
              {"serial", run.serial ? json(*run.serial) : json(nullptr)},
              {"firmware_version", run.firmware_version},
              {"result", RunResultName(run.result)},
              {"ended_by", run.ended_by.empty() ? json(nullptr) : json(run.ended_by)},
              {"events", run.events}};
}

void PrintRuns(const std::vector<RunSummary>& runs, const Output& o) {
  if (o.json) {
    json all = json::array();
    for (const auto& run : runs) all.push_back(RunJson(run));
    o.out << Dump(all, 2) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows{{"STARTED (UTC)", "STATION", "OPERATOR", "SERIAL", "RESULT", "EVENTS", "RUN"}};
  for (const auto& run : runs) {
    rows.push_back({UtcTimeText(run.started_ms), run.station, run.operator_name, run.serial.value_or("-"),
                    std::string(RunResultName(run.result)), std::to_string(run.events), run.run_id});
  }
  PrintTable(o.out, rows);
}

// The event as exported: its body's fields with prev_hash and hash; the columns when the body
// is not JSON.
json EventJson(const EventRow& row) {
  json event = json::parse(row.body, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    event = json{{"event_id", row.event_id}, {"run_id", row.run_id}, {"station", row.station}, {"seq", row.seq},
                 {"time_ms", row.time_ms}, {"time_zone", row.time_zone}, {"tool_version", row.tool_version},
                 {"tool_build", row.tool_build}, {"operator", row.operator_name}, {"type", row.type},
                 {"data", row.data}, {"body", row.body}};
  }
  event["prev_hash"] = row.prev_hash;
  event["hash"] = row.hash;
  return event;
}

}  // namespace

bool Matches(const RunSummary& run, const ListFilter& filter) {
  return (!filter.since || run.started_ms >= *filter.since) && (!filter.until || run.started_ms < *filter.until) &&
         (!filter.serial || run.serial == filter.serial) && (!filter.station || run.station == *filter.station) &&
         (!filter.result || run.result == *filter.result);
}

int ListRuns(RecordSource& source, const ListFilter& filter, const Output& o) {
  std::vector<RunSummary> runs;
  std::string error;
  if (!CollectRuns(source, &runs, &error)) return ReadFailed(o, error);
  std::erase_if(runs, [&](const RunSummary& run) { return !Matches(run, filter); });
  PrintRuns(runs, o);
  return kExitOk;
}

int History(RecordSource& source, const std::string& serial, const Output& o) {
  std::vector<RunSummary> runs;
  std::string error;
  if (!CollectRuns(source, &runs, &error)) return ReadFailed(o, error);
  std::set<std::string> ids;
  for (const auto& run : runs) {
    if (run.serial == serial) ids.insert(run.run_id);
  }
  std::vector<EventRow> events;
  const bool ok = ids.empty() || source.ForEachEvent(
                                     [&](const EventRow& row) {
                                       if (ids.count(row.run_id)) events.push_back(row);
                                       return true;
                                     },
                                     &error);
  if (!ok) return ReadFailed(o, error);
  std::stable_sort(events.begin(), events.end(), [](const EventRow& a, const EventRow& b) {
    return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.station != b.station ? a.station < b.station : a.seq < b.seq;
  });
  if (o.json) {
    json all = json::array();
    for (const auto& row : events) all.push_back(EventJson(row));
    o.out << Dump(all, 2) << '\n';
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows{{"TIME (UTC)", "STATION", "OPERATOR", "RUN", "TYPE", "DATA"}};
  for (const auto& row : events) {
    rows.push_back({UtcTimeText(row.time_ms), row.station, row.operator_name, row.run_id, row.type, row.data});
  }
  PrintTable(o.out, rows);
  return kExitOk;
}

int Yield(RecordSource& source, YieldGroup by, const Output& o) {
  std::vector<RunSummary> runs;
  std::string error;
  if (!CollectRuns(source, &runs, &error, Facts::kForYield)) return ReadFailed(o, error);
  const std::vector<YieldRow> rows = ComputeYield(runs, by);
  if (o.json) {
    json all = json::array();
    for (const auto& row : rows) {
      all.push_back(json{{"group", row.group},
                         {"runs", row.runs},
                         {"passed_runs", row.passed_runs},
                         {"report_yield", Ratio(row.passed_runs, row.runs)},
                         {"units", row.units},
                         {"passed_units", row.passed_units},
                         {"unit_yield", Ratio(row.passed_units, row.units)},
                         {"first_pass_units", row.first_pass_units},
                         {"first_pass_yield", Ratio(row.first_pass_units, row.units)},
                         {"retests", row.retests}});
    }
    o.out << Dump(all, 2) << '\n';
    return kExitOk;
  }
  const char* heading = by == YieldGroup::kDay ? "DAY" : by == YieldGroup::kStation ? "STATION" : "OPERATOR";
  std::vector<std::vector<std::string>> table{
      {heading, "RUNS", "PASSED", "REPORT YIELD", "UNITS", "UNIT YIELD", "FIRST-PASS YIELD", "RETESTS"}};
  for (const auto& row : rows) {
    table.push_back({row.group, std::to_string(row.runs), std::to_string(row.passed_runs),
                     Percent(row.passed_runs, row.runs), std::to_string(row.units),
                     Percent(row.passed_units, row.units), Percent(row.first_pass_units, row.units),
                     std::to_string(row.retests)});
  }
  PrintTable(o.out, table);
  return kExitOk;
}

int ExportCsv(RecordSource& source, std::ostream& out, std::ostream& err) {
  out << "run_id,station,operator,time_zone,started,ended,serial,firmware_version,result,ended_by,events\r\n";
  const auto write = [&out](RunSummary&& run) {
    out << CsvField(run.run_id) << ',' << CsvField(run.station) << ',' << CsvField(run.operator_name) << ','
        << CsvField(run.time_zone) << ',' << UtcTimeText(run.started_ms) << ',' << UtcTimeText(run.ended_ms) << ','
        << CsvField(run.serial.value_or("")) << ',' << CsvField(run.firmware_version) << ','
        << RunResultName(run.result) << ',' << CsvField(run.ended_by) << ',' << run.events << "\r\n";
  };
  RunCollector collector;
  std::string error;
  const bool ok = source.ForEachFact(
      [&](const FactRow& fact) {
        collector.Add(fact, write);
        return true;
      },
      &error);
  collector.Finish(write);
  if (!ok) return ReadFailed(Output{out, err}, error);
  return out ? kExitOk : kExitUnreadable;
}

int ExportJsonLines(RecordSource& source, std::ostream& out, std::ostream& err) {
  std::string error;
  const bool ok = source.ForEachEvent(
      [&](const EventRow& row) {
        out << Dump(EventJson(row)) << '\n';
        return static_cast<bool>(out);
      },
      &error);
  if (!ok) return ReadFailed(Output{out, err}, error);
  return out ? kExitOk : kExitUnreadable;
}

int Verify(RecordSource& source, const Output& o) {
  ChainChecker checker;
  std::string error;
  if (!source.ForEachEvent(
          [&](const EventRow& row) {
            checker.Add(row);
            return true;
          },
          &error)) {
    return ReadFailed(o, error);
  }
  const auto breaks = checker.Breaks();
  if (o.json) {
    json list = json::array();
    for (const auto& b : breaks) {
      list.push_back(json{{"station", b.station}, {"seq", b.seq}, {"event_id", b.event_id}, {"what", b.what}});
    }
    o.out << Dump(json{{"events", checker.Events()}, {"stations", checker.Stations()}, {"breaks", list}}, 2) << '\n';
  } else if (breaks.empty()) {
    o.out << checker.Events() << " events of " << checker.Stations() << " station(s): every chain verifies\n";
  } else {
    for (const auto& b : breaks) {
      o.out << "station " << b.station << ": first break at seq " << b.seq << " (" << b.event_id << "): " << b.what
            << '\n';
    }
  }
  return breaks.empty() ? kExitOk : kExitBroken;
}

}  // namespace records
