#include "record/run_facts.h"

#include <array>
#include <vector>

namespace record {

namespace {

// The fields that tell which calibration or which test an event is about.
constexpr std::string_view kKindPath = "kind";  // calibration_saved
constexpr std::string_view kTestPath = "test";  // test_result

constexpr std::array kFacts{
    // What was read from the unit when it connected.
    RunFact{"serial_read", FactType::kText, "run_started", "", "serial"},
    RunFact{"firmware_version", FactType::kInteger, "run_started", "", "firmware_version"},
    RunFact{"vendor_id", FactType::kInteger, "run_started", "", "vendor_id"},
    RunFact{"product_id", FactType::kInteger, "run_started", "", "product_id"},
    RunFact{"boot_product_id", FactType::kInteger, "run_started", "", "boot_product_id"},
    RunFact{"production_flags", FactType::kInteger, "run_started", "", "production_flags"},
    RunFact{"read_intensity_sequential", FactType::kInteger, "run_started", "", "intensity.sequential"},
    RunFact{"read_intensity_handbrake", FactType::kInteger, "run_started", "", "intensity.handbrake"},
    RunFact{"read_sequential_up", FactType::kInteger, "run_started", "", "sequential.up"},
    RunFact{"read_sequential_down", FactType::kInteger, "run_started", "", "sequential.down"},
    RunFact{"read_handbrake_rest", FactType::kInteger, "run_started", "", "handbrake.rest"},
    RunFact{"read_handbrake_trigger", FactType::kInteger, "run_started", "", "handbrake.trigger"},
    RunFact{"read_handbrake_end", FactType::kInteger, "run_started", "", "handbrake.end"},
    // The serial number written in the run.
    RunFact{"serial_written", FactType::kText, "serial_number_written", "", "serial"},
    // The calibrations saved, the latest of each kind.
    RunFact{"saved_intensity_sequential", FactType::kInteger, "calibration_saved", "sequential", "intensity_code"},
    RunFact{"saved_sequential_up", FactType::kInteger, "calibration_saved", "sequential", "positions.up"},
    RunFact{"saved_sequential_down", FactType::kInteger, "calibration_saved", "sequential", "positions.down"},
    RunFact{"saved_intensity_handbrake", FactType::kInteger, "calibration_saved", "handbrake", "intensity_code"},
    RunFact{"saved_handbrake_rest", FactType::kInteger, "calibration_saved", "handbrake", "positions.rest"},
    RunFact{"saved_handbrake_trigger", FactType::kInteger, "calibration_saved", "handbrake", "positions.trigger"},
    RunFact{"saved_handbrake_end", FactType::kInteger, "calibration_saved", "handbrake", "positions.end"},
    // The tests: the last of the run decides its result; each test's own last outcome.
    RunFact{"last_test", FactType::kText, "test_result", "", "test"},
    RunFact{"last_outcome", FactType::kText, "test_result", "", "outcome"},
    RunFact{"failed_button", FactType::kText, "test_result", "", "button"},
    RunFact{"failed_step", FactType::kText, "test_result", "", "step"},
    RunFact{"failed_presses", FactType::kInteger, "test_result", "", "presses"},
    RunFact{"sequential_outcome", FactType::kText, "test_result", "sequential", "outcome"},
    RunFact{"handbrake_outcome", FactType::kText, "test_result", "handbrake", "outcome"},
    // How it ended.
    RunFact{"end_reason", FactType::kText, "run_ended", "", "reason"},
};

// The columns taken from a run's first event (by seq).
constexpr std::array<std::string_view, 5> kFirstEventColumns{"chain", "station", "operator", "time_zone",
                                                             "tool_version"};

// Facts that come from the same events share a group, and the group keeps the seq of the event
// its facts were taken from, so that folding events in any order gives what the latest gives.
struct Group {
  std::string_view event;
  std::string_view kind;
  std::string Column() const { return "seq_" + std::string(event) + (kind.empty() ? "" : "_" + std::string(kind)); }
};

std::vector<Group> Groups() {
  std::vector<Group> groups;
  for (const RunFact& f : kFacts) {
    bool known = false;
    for (const Group& g : groups) known = known || (g.event == f.event && g.kind == f.kind);
    if (!known) groups.push_back({f.event, f.kind});
  }
  return groups;
}

Group GroupOf(const RunFact& f) { return {f.event, f.kind}; }

std::string_view KindPath(std::string_view event) { return event == "test_result" ? kTestPath : kKindPath; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// data's field at path as SQL, null unless it is of the fact's type. `row` is "NEW." or "x.".
std::string Field(Dialect d, std::string_view row, std::string_view path, FactType type) {
  const std::string data = std::string(row) + "data";
  if (d == Dialect::kSqlite) {
    const std::string p = Quoted("$." + std::string(path));
    const char* jsonType = type == FactType::kInteger ? "'integer'" : "'text'";
    return "CASE WHEN json_valid(" + data + ") THEN CASE WHEN json_type(" + data + ", " + p + ") = " + jsonType +
           " THEN json_extract(" + data + ", " + p + ") END END";
  }
  std::string keys = "{";
  for (char c : path) keys += c == '.' ? ',' : c;
  keys += "}";
  const std::string at = data + " #> " + Quoted(keys);
  if (type == FactType::kInteger) {
    return "CASE WHEN jsonb_typeof(" + at + ") = 'number' THEN (" + data + " #>> " + Quoted(keys) +
           ")::numeric::bigint END";
  }
  return "CASE WHEN jsonb_typeof(" + at + ") = 'string' THEN " + data + " #>> " + Quoted(keys) + " END";
}

// Whether the event in `row` is one of the group's.
std::string Matches(Dialect d, std::string_view row, const Group& g) {
  std::string sql = std::string(row) + "type = " + Quoted(g.event);
  if (!g.kind.empty()) {
    sql += " AND coalesce(" + Field(d, row, KindPath(g.event), FactType::kText) + ", '') = " + Quoted(g.kind);
  }
  return sql;
}

const char* SqlType(Dialect d, FactType t) {
  if (t == FactType::kText) return "TEXT";
  return d == Dialect::kSqlite ? "INTEGER" : "bigint";
}

std::string Least(Dialect d) { return d == Dialect::kSqlite ? "min" : "LEAST"; }
std::string Greatest(Dialect d) { return d == Dialect::kSqlite ? "max" : "GREATEST"; }

// The stored columns in the order both the fold and the aggregate give them.
std::vector<std::string> StoredColumns() {
  std::vector<std::string> columns{"run_id"};
  for (std::string_view c : kFirstEventColumns) columns.emplace_back(c);
  for (const char* c : {"first_seq", "started_ms", "ended_ms", "events"}) columns.emplace_back(c);
  for (const RunFact& f : kFacts) columns.emplace_back(f.column);
  for (const Group& g : Groups()) columns.push_back(g.Column());
  return columns;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

}  // namespace

std::span<const RunFact> RunFacts() { return kFacts; }

std::string ResultSql(std::string_view lastTest, std::string_view lastOutcome) {
  const std::string t(lastTest), o(lastOutcome);
  return "CASE WHEN " + o + " IS NULL THEN 'untested' WHEN " + o + " = 'pass' THEN CASE WHEN " + t +
         " = 'handbrake' THEN 'pass' ELSE 'incomplete' END WHEN " + o + " = 'incomplete' THEN 'incomplete'" +
         " ELSE 'fail' END";
}

std::string RunsTableSql(Dialect d, std::string_view table) {
  const char* integer = d == Dialect::kSqlite ? "INTEGER" : "bigint";
  std::string sql = "CREATE TABLE " + std::string(table) + " (run_id TEXT PRIMARY KEY";
  for (std::string_view c : kFirstEventColumns) sql += ", " + std::string(c) + " TEXT NOT NULL";
  for (const char* c : {"first_seq", "started_ms", "ended_ms", "events"}) {
    sql += ", " + std::string(c) + " " + integer + " NOT NULL";
  }
  for (const RunFact& f : kFacts) sql += ", " + std::string(f.column) + " " + SqlType(d, f.type);
  for (const Group& g : Groups()) sql += ", " + g.Column() + " " + integer;
  sql += ", result TEXT GENERATED ALWAYS AS (" + ResultSql("last_test", "last_outcome") + ") STORED)";
  if (d == Dialect::kSqlite) sql += " WITHOUT ROWID";
  sql += ";";
  // What the readers look runs up by: their start (lists and yield over a window), a station's
  // runs over a window, and a unit's runs by either serial.
  const std::string bare(table.substr(table.find('.') == std::string_view::npos ? 0 : table.find('.') + 1));
  const char* text = d == Dialect::kSqlite ? "" : " COLLATE \"C\"";
  sql += "CREATE INDEX " + bare + "_started ON " + std::string(table) + " (started_ms);";
  sql += "CREATE INDEX " + bare + "_station ON " + std::string(table) + " (station" + text + ", started_ms);";
  sql += "CREATE INDEX " + bare + "_serial_read ON " + std::string(table) + " (serial_read);";
  sql += "CREATE INDEX " + bare + "_serial_written ON " + std::string(table) + " (serial_written);";
  // A serial typed in any case.
  for (const char* serial : {"serial_read", "serial_written"}) {
    sql += "CREATE INDEX " + bare + "_" + serial + "_anycase ON " + std::string(table) +
           (d == Dialect::kSqlite ? " (" + std::string(serial) + " COLLATE NOCASE);"
                                  : " (upper(" + std::string(serial) + " COLLATE \"C\"));");
  }
  return sql;
}

std::string FoldEventSql(Dialect d, std::string_view table, std::string_view from) {
  const std::string row(from);
  std::vector<std::string> values{row + "run_id"};
  for (std::string_view c : kFirstEventColumns) values.push_back(row + std::string(c == "operator" ? "operator" : c));
  for (const char* c : {"seq", "time_ms", "time_ms"}) values.push_back(row + c);
  values.emplace_back("1");
  for (const RunFact& f : kFacts) {
    values.push_back("CASE WHEN " + Matches(d, row, GroupOf(f)) + " THEN " + Field(d, row, f.path, f.type) + " END");
  }
  for (const Group& g : Groups()) values.push_back("CASE WHEN " + Matches(d, row, g) + " THEN " + row + "seq END");

  std::vector<std::string> sets;
  for (std::string_view c : kFirstEventColumns) {
    const std::string col(c);
    sets.push_back(col + " = CASE WHEN excluded.first_seq < runs.first_seq THEN excluded." + col + " ELSE runs." + col +
                   " END");
  }
  sets.push_back("first_seq = " + Least(d) + "(runs.first_seq, excluded.first_seq)");
  sets.push_back("started_ms = " + Least(d) + "(runs.started_ms, excluded.started_ms)");
  sets.push_back("ended_ms = " + Greatest(d) + "(runs.ended_ms, excluded.ended_ms)");
  sets.emplace_back("events = runs.events + 1");
  const auto newer = [](const Group& g) {
    const std::string s = g.Column();
    return "excluded." + s + " IS NOT NULL AND excluded." + s + " >= coalesce(runs." + s + ", -1)";
  };
  for (const RunFact& f : kFacts) {
    const std::string c(f.column);
    sets.push_back(c + " = CASE WHEN " + newer(GroupOf(f)) + " THEN excluded." + c + " ELSE runs." + c + " END");
  }
  for (const Group& g : Groups()) {
    const std::string s = g.Column();
    sets.push_back(s + " = CASE WHEN " + newer(g) + " THEN excluded." + s + " ELSE runs." + s + " END");
  }
  return "INSERT INTO " + std::string(table) + " (" + Joined(StoredColumns()) + ") VALUES (" + Joined(values) +
         ") ON CONFLICT (run_id) DO UPDATE SET " + Joined(sets);
}

std::string AggregateRunsSql(Dialect d, std::string_view events) {
  const std::string ev(events);
  // Per run: its span and count, and for each group the seq of its latest event.
  std::vector<std::string> spans{"run_id", "min(seq) AS first_seq", "min(time_ms) AS started_ms",
                                 "max(time_ms) AS ended_ms", "count(*) AS events"};
  // The run's event at a seq (of the group's, when one is given); one of them even where a
  // damaged record holds two.
  const auto eventAt = [&ev](const std::string& seq, const std::string& match = "TRUE") {
    return "(SELECT e.event_id FROM " + ev + " AS e WHERE e.run_id = g.run_id AND e.seq = g." + seq + " AND " + match +
           " ORDER BY e.event_id LIMIT 1)";
  };
  std::vector<std::string> joins{" JOIN " + ev + " AS f ON f.event_id = " + eventAt("first_seq")};
  const std::vector<Group> groups = Groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string alias = "x" + std::to_string(i), seq = groups[i].Column();
    spans.push_back("max(seq) FILTER (WHERE " + Matches(d, "", groups[i]) + ") AS " + seq);
    joins.push_back(" LEFT JOIN " + ev + " AS " + alias + " ON " + alias +
                    ".event_id = " + eventAt(seq, Matches(d, "e.", groups[i])));
  }
  std::vector<std::string> columns{"g.run_id"};
  for (std::string_view c : kFirstEventColumns) columns.push_back("f." + std::string(c));
  for (const char* c : {"g.first_seq", "g.started_ms", "g.ended_ms", "g.events"}) columns.emplace_back(c);
  for (const RunFact& f : kFacts) {
    std::size_t i = 0;
    while (groups[i].event != f.event || groups[i].kind != f.kind) ++i;
    columns.push_back(Field(d, "x" + std::to_string(i) + ".", f.path, f.type));
  }
  for (const Group& g : groups) columns.push_back("g." + g.Column());
  return "SELECT " + Joined(columns) + " FROM (SELECT " + Joined(spans) + " FROM " + ev + " GROUP BY run_id) AS g" +
         Joined(joins, "");
}

std::string FillRunsSql(Dialect d, std::string_view events, std::string_view table) {
  return "INSERT INTO " + std::string(table) + " (" + Joined(StoredColumns()) + ") " + AggregateRunsSql(d, events);
}

std::string RunsDifferSql(Dialect d, std::string_view events, std::string_view runs) {
  const std::string given = AggregateRunsSql(d, events);
  const std::string stored = "SELECT " + Joined(StoredColumns()) + " FROM " + std::string(runs);
  return "SELECT run_id, 'differs from what its events give, or is missing' FROM (" + given + " EXCEPT " + stored +
         ") AS missing UNION ALL SELECT run_id, 'is not what any events give' FROM (" + stored + " EXCEPT " + given +
         ") AS extra ORDER BY 1 LIMIT 1";
}

std::string RunsGuardSql(Dialect d) {
  const std::string refused(kRunsKeptFromEvents);
  if (d == Dialect::kSqlite) {
    // SQLite folds each event as it is inserted, in the order the file's chain gives them: the
    // event being folded is the file's latest, of this run, and later than any the row holds.
    std::string folded = "OLD.first_seq";
    for (const Group& g : Groups()) folded += ", coalesce(OLD." + g.Column() + ", 0)";
    return std::string("CREATE TRIGGER runs_no_update BEFORE UPDATE ON runs WHEN NEW.events <> OLD.events + 1") +
           " OR NOT EXISTS (SELECT 1 FROM (SELECT run_id, seq FROM events ORDER BY position DESC LIMIT 1) AS latest" +
           " WHERE latest.run_id = NEW.run_id AND latest.seq > max(" + folded + "))" + " BEGIN SELECT RAISE(ABORT, '" +
           refused + "'); END;" + "CREATE TRIGGER runs_no_delete BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, '" +
           refused + "'); END;";
  }
  // PostgreSQL folds a multi-row insert's events once the whole statement is in, so the run may
  // already hold more events than the fold has counted so far, never fewer.
  return std::string("CREATE FUNCTION hbcal.guard_run() RETURNS trigger LANGUAGE plpgsql") +
         " SET search_path = pg_catalog, hbcal AS $guard$ BEGIN" +
         " IF TG_OP = 'UPDATE' AND NEW.events = OLD.events + 1 AND NEW.events <="
         " (SELECT count(*) FROM hbcal.events WHERE run_id = NEW.run_id) THEN RETURN NEW; END IF;" +
         " RAISE EXCEPTION '" + refused + "'; END $guard$;" +
         "CREATE TRIGGER runs_guard BEFORE UPDATE OR DELETE ON hbcal.runs FOR EACH ROW EXECUTE FUNCTION"
         " hbcal.guard_run();"
         "CREATE TRIGGER runs_no_truncate BEFORE TRUNCATE ON hbcal.runs FOR EACH STATEMENT EXECUTE FUNCTION"
         " hbcal.guard_run();";
}

std::string FoldTriggerSql(Dialect d) {
  if (d == Dialect::kSqlite) {
    return "CREATE TRIGGER events_fold_run AFTER INSERT ON events BEGIN " + FoldEventSql(d, "runs", "NEW.") + "; END;";
  }
  // SECURITY DEFINER: a bench's role may insert events but never write runs itself.
  return "CREATE FUNCTION hbcal.fold_run() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER"
         " SET search_path = pg_catalog, hbcal AS $fold$ BEGIN " +
         FoldEventSql(d, "hbcal.runs", "NEW.") +
         "; RETURN NULL; END $fold$;"
         "CREATE TRIGGER events_fold_run AFTER INSERT ON hbcal.events FOR EACH ROW EXECUTE FUNCTION hbcal.fold_run();";
}

}  // namespace record
