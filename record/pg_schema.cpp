#include "record/pg_schema.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>

#include "record/pg_connection.h"
#include "record/run_facts.h"

namespace record {

namespace {

// Any number of our own: init-server runs hold it for their transaction, one after the other.
constexpr const char* kLockKey = "7283410019";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::size_t kMaxRoleName = 63;  // PostgreSQL's identifiers
// The first key of the locks on a unit's runs (the second is the serial's hash).
constexpr const char* kUnitLockClass = "728341";

// Step n brings version n-1 to n. Never change a step once released: add one.
constexpr const char* kFixedSteps[] = {
    // 1: the events, as the benches record them, with the time the server took each.
    "CREATE SCHEMA IF NOT EXISTS hbcal;"
    "CREATE TABLE hbcal.schema_version (version integer NOT NULL);"
    "INSERT INTO hbcal.schema_version VALUES (0);"
    "CREATE TABLE hbcal.events ("
    " event_id text PRIMARY KEY, run_id text NOT NULL, station text NOT NULL, seq bigint NOT NULL,"
    " time_ms bigint NOT NULL, time_zone text NOT NULL, tool_version text NOT NULL,"
    " tool_build text NOT NULL, operator text NOT NULL, type text NOT NULL, data jsonb NOT NULL,"
    " prev_hash text NOT NULL, hash text NOT NULL, body text NOT NULL,"
    " received_at timestamptz NOT NULL DEFAULT now());",
    // 2: what the readers look up by: a station's chain in order, and a run's events. Not unique:
    // a bench whose record was replaced must still be able to upload, and verify names the clash.
    "CREATE INDEX events_station_seq ON hbcal.events (station, seq);"
    "CREATE INDEX events_run ON hbcal.events (run_id);",
    // 3: one chain per record file. The chain column, unique (chain, seq) for chained events (older
    // ones, chain '', keep the station's order, not unique); the indexes in the byte order the
    // readers walk by: ORDER BY chain COLLATE "C", (CASE WHEN chain = '' THEN station END)
    // COLLATE "C", seq. Events are append-only; an insert is checked against its chain on the
    // server; events the server refused are kept aside with the reason. Row-level security lets a
    // bench's role (hbcal.bench_roles) insert and read its own stations' events only; any other
    // role granted SELECT reads all.
    "ALTER TABLE hbcal.events ADD COLUMN chain text NOT NULL DEFAULT '';"
    "CREATE UNIQUE INDEX events_chain_seq ON hbcal.events (chain, seq) WHERE chain <> '';"
    "DROP INDEX hbcal.events_station_seq;"
    "CREATE INDEX events_station_seq ON hbcal.events (station COLLATE \"C\", seq);"
    "CREATE INDEX events_chain_order ON hbcal.events"
    " (chain COLLATE \"C\", (CASE WHEN chain = '' THEN station END) COLLATE \"C\", seq);"
    // The fields as the bench sent them, whatever they hold: the reason may be that one is no number.
    "CREATE TABLE hbcal.set_aside ("
    " event_id text NOT NULL, run_id text NOT NULL, station text NOT NULL, seq text NOT NULL,"
    " time_ms text NOT NULL, time_zone text NOT NULL, tool_version text NOT NULL, tool_build text NOT NULL,"
    " operator text NOT NULL, type text NOT NULL, data text NOT NULL, prev_hash text NOT NULL,"
    " hash text NOT NULL, body text NOT NULL, chain text NOT NULL, reason text NOT NULL,"
    " server_schema integer NOT NULL, uploader_version text NOT NULL,"
    " set_aside_at timestamptz NOT NULL DEFAULT now(),"
    " PRIMARY KEY (event_id, server_schema, uploader_version));"
    "CREATE TABLE hbcal.bench_roles (role text NOT NULL, station text NOT NULL, PRIMARY KEY (role, station));"
    "CREATE FUNCTION hbcal.refuse_change() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " RAISE EXCEPTION 'hbcal.% is append-only: % refused', TG_TABLE_NAME, TG_OP"
    "  USING ERRCODE = 'restrict_violation';"
    " END $f$;"
    "CREATE TRIGGER events_append_only BEFORE UPDATE OR DELETE ON hbcal.events"
    " FOR EACH ROW EXECUTE FUNCTION hbcal.refuse_change();"
    "CREATE TRIGGER events_no_truncate BEFORE TRUNCATE ON hbcal.events"
    " FOR EACH STATEMENT EXECUTE FUNCTION hbcal.refuse_change();"
    "CREATE TRIGGER set_aside_append_only BEFORE UPDATE OR DELETE ON hbcal.set_aside"
    " FOR EACH ROW EXECUTE FUNCTION hbcal.refuse_change();"
    "CREATE TRIGGER set_aside_no_truncate BEFORE TRUNCATE ON hbcal.set_aside"
    " FOR EACH STATEMENT EXECUTE FUNCTION hbcal.refuse_change();"
    // As its owner, so that row-level security hides no part of a chain from the check.
    "CREATE FUNCTION hbcal.check_event() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER"
    " SET search_path = pg_catalog, pg_temp AS $f$"
    " DECLARE known hbcal.events%ROWTYPE; neighbour text;"
    " BEGIN"
    "  SELECT * INTO known FROM hbcal.events WHERE event_id = NEW.event_id;"
    "  IF FOUND THEN"
    "   IF known.hash IS DISTINCT FROM NEW.hash OR known.body IS DISTINCT FROM NEW.body THEN"
    "    RAISE EXCEPTION 'event % is already on the server with a different %', NEW.event_id,"
    "     CASE WHEN known.hash IS DISTINCT FROM NEW.hash THEN 'hash' ELSE 'body' END"
    "     USING ERRCODE = 'unique_violation';"
    "   END IF;"
    "   RETURN NEW;"  // the same event again: ON CONFLICT (event_id) DO NOTHING passes over it
    "  END IF;"
    "  IF NEW.chain = '' THEN RETURN NEW; END IF;"  // older events chain per station, as before
    "  IF NEW.seq < 1 THEN"
    "   RAISE EXCEPTION 'event %: seq % is not 1 or more', NEW.event_id, NEW.seq USING ERRCODE = 'check_violation';"
    "  END IF;"
    "  IF NEW.prev_hash !~ '^[0-9a-f]{64}$' OR NEW.hash !~ '^[0-9a-f]{64}$' THEN"
    "   RAISE EXCEPTION 'event %: prev_hash and hash are not 64 lowercase hex digits', NEW.event_id"
    "    USING ERRCODE = 'check_violation';"
    "  END IF;"
    "  IF NEW.hash <> encode(sha256(decode(NEW.prev_hash, 'hex') || convert_to(NEW.body, 'UTF8')), 'hex') THEN"
    "   RAISE EXCEPTION 'event %: hash does not match prev_hash and the body', NEW.event_id"
    "    USING ERRCODE = 'check_violation';"
    "  END IF;"
    "  IF NEW.seq = 1 AND NEW.prev_hash <> repeat('0', 64) THEN"
    "   RAISE EXCEPTION 'event %: seq 1 of chain % has a prev_hash that is not 64 zeros', NEW.event_id, NEW.chain"
    "    USING ERRCODE = 'integrity_constraint_violation';"
    "  END IF;"
    "  SELECT hash INTO neighbour FROM hbcal.events WHERE chain = NEW.chain AND chain <> '' AND seq = NEW.seq - 1;"
    "  IF FOUND AND neighbour <> NEW.prev_hash THEN"
    "   RAISE EXCEPTION 'event % (seq % of chain %) breaks the chain: its prev_hash is not the hash of seq % on"
    " the server', NEW.event_id, NEW.seq, NEW.chain, NEW.seq - 1 USING ERRCODE = 'integrity_constraint_violation';"
    "  END IF;"
    "  SELECT prev_hash INTO neighbour FROM hbcal.events WHERE chain = NEW.chain AND chain <> '' AND seq = NEW.seq + 1;"
    "  IF FOUND AND neighbour <> NEW.hash THEN"
    "   RAISE EXCEPTION 'event % (seq % of chain %) breaks the chain: seq % on the server follows another event',"
    "    NEW.event_id, NEW.seq, NEW.chain, NEW.seq + 1 USING ERRCODE = 'integrity_constraint_violation';"
    "  END IF;"
    "  PERFORM 1 FROM hbcal.events WHERE chain = NEW.chain AND chain <> '' AND seq = NEW.seq;"
    "  IF FOUND THEN"
    "   RAISE EXCEPTION 'event %: seq % of chain % is already on the server as another event', NEW.event_id,"
    "    NEW.seq, NEW.chain USING ERRCODE = 'unique_violation';"
    "  END IF;"
    "  RETURN NEW;"
    " END $f$;"
    "CREATE TRIGGER events_check BEFORE INSERT ON hbcal.events FOR EACH ROW EXECUTE FUNCTION hbcal.check_event();"
    "ALTER TABLE hbcal.events ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE hbcal.set_aside ENABLE ROW LEVEL SECURITY;"
    "CREATE POLICY own_station_reads ON hbcal.events FOR SELECT USING ("
    " station IN (SELECT b.station FROM hbcal.bench_roles b WHERE b.role = current_user)"
    " OR NOT EXISTS (SELECT 1 FROM hbcal.bench_roles b WHERE b.role = current_user));"
    "CREATE POLICY own_station_inserts ON hbcal.events FOR INSERT WITH CHECK ("
    " station IN (SELECT b.station FROM hbcal.bench_roles b WHERE b.role = current_user));"
    "CREATE POLICY own_station_reads ON hbcal.set_aside FOR SELECT USING ("
    " station IN (SELECT b.station FROM hbcal.bench_roles b WHERE b.role = current_user)"
    " OR NOT EXISTS (SELECT 1 FROM hbcal.bench_roles b WHERE b.role = current_user));"
    "CREATE POLICY own_station_inserts ON hbcal.set_aside FOR INSERT WITH CHECK ("
    " station IN (SELECT b.station FROM hbcal.bench_roles b WHERE b.role = current_user));",
};

// 4: one row of facts per run (record/run_facts.h), kept by a trigger as each event is inserted
// and made here for the events already there; a bench's role reads its own stations' runs only.
std::string RunsStep() {
  return RunsTableSql(Dialect::kPostgres, "hbcal.runs") +
         FillRunsSql(Dialect::kPostgres, "hbcal.events", "hbcal.runs") + ";" + RunsGuardSql(Dialect::kPostgres) +
         FoldTriggerSql(Dialect::kPostgres) +
         "ALTER TABLE hbcal.runs ENABLE ROW LEVEL SECURITY;"
         "CREATE POLICY own_station_reads ON hbcal.runs FOR SELECT USING ("
         " station IN (SELECT b.station FROM hbcal.bench_roles b WHERE b.role = current_user)"
         " OR NOT EXISTS (SELECT 1 FROM hbcal.bench_roles b WHERE b.role = current_user));";
}

// 5: the time the newest event came in, found at once: the line view asks it to know whether its
// figures are still current.
constexpr const char* kReceivedStep = "CREATE INDEX events_received ON hbcal.events (received_at);";

}  // namespace

std::string UnitPlacesSql() {
  const std::string unit = "coalesce(r.serial_written, r.serial_read)";
  return "SELECT t.run_id, row_number() OVER (PARTITION BY t.unit ORDER BY t.started_ms, t.run_id COLLATE \"C\") = 1"
         " AS first, bool_or(t.result = 'pass') OVER (PARTITION BY t.unit) AS passed FROM (SELECT r.run_id,"
         " r.started_ms, r.result, " +
         unit + " AS unit FROM hbcal.runs AS r WHERE r.result <> 'untested' AND " + unit + " IS NOT NULL) AS t";
}

std::string UnitPlacesDifferSql() {
  return "SELECT r.run_id FROM hbcal.runs AS r LEFT JOIN (" + UnitPlacesSql() +
         ") AS p ON p.run_id = r.run_id WHERE (r.unit_first, r.unit_passed) IS DISTINCT FROM (p.first, p.passed)"
         " ORDER BY r.run_id COLLATE \"C\" LIMIT 1";
}

namespace {

// 6: each tested run of a unit knows whether it is the unit's first tested run (by start, then run
// id in byte order) and whether any of the unit's tested runs passed, so that a yield over any
// window is a sum by group over the runs it counts. A change to a run's unit, result or start
// places its unit's runs again (and its former unit's), under a lock on the unit, so that two
// uploads of one unit's runs see each other's. Untested runs and runs with no serial keep nulls.
// The guard lets these two columns change from within that trigger only.
std::string UnitPlaceStep() {
  const std::string unit = "coalesce(r.serial_written, r.serial_read)";
  const std::string tested = "r.result <> 'untested'";
  return "ALTER TABLE hbcal.runs ADD COLUMN unit_first boolean, ADD COLUMN unit_passed boolean;"
         "ALTER TABLE hbcal.runs DISABLE TRIGGER runs_guard;"
         "UPDATE hbcal.runs AS r SET unit_first = p.first, unit_passed = p.passed FROM (" +
         UnitPlacesSql() +
         ") AS p WHERE p.run_id = r.run_id;"
         "ALTER TABLE hbcal.runs ENABLE TRIGGER runs_guard;"
         "CREATE INDEX runs_unit ON hbcal.runs ((coalesce(serial_written, serial_read)));"
         // What a yield or a failure count reads of each run, in the order of the start: read from
         // the index alone, a fifth of the table's size.
         "CREATE INDEX runs_summed ON hbcal.runs (started_ms) INCLUDE (result, time_zone, station, operator,"
         " unit_first, unit_passed, last_outcome, end_reason, last_test, failed_button, failed_step);"
         "CREATE FUNCTION hbcal.place_unit(unit text) RETURNS void LANGUAGE plpgsql SECURITY DEFINER"
         " SET search_path = pg_catalog, hbcal AS $place$ DECLARE first_run text; passed boolean; BEGIN"
         " IF unit IS NULL THEN RETURN; END IF;"
         " PERFORM pg_advisory_xact_lock(" +
         std::string(kUnitLockClass) +
         ", hashtext(unit));"
         " SELECT (array_agg(r.run_id ORDER BY r.started_ms, r.run_id COLLATE \"C\"))[1], bool_or(r.result = 'pass')"
         " INTO first_run, passed FROM hbcal.runs AS r WHERE " +
         unit + " = unit AND " + tested +
         ";"
         " UPDATE hbcal.runs AS r SET unit_first = p.first, unit_passed = p.passed FROM (SELECT q.run_id,"
         " CASE WHEN q.result <> 'untested' THEN q.run_id = first_run END AS first,"
         " CASE WHEN q.result <> 'untested' THEN passed END AS passed FROM hbcal.runs AS q WHERE"
         " coalesce(q.serial_written, q.serial_read) = unit) AS p WHERE r.run_id = p.run_id AND"
         " (r.unit_first, r.unit_passed) IS DISTINCT FROM (p.first, p.passed);"
         " END $place$;"
         "CREATE FUNCTION hbcal.place_run() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER"
         " SET search_path = pg_catalog, hbcal AS $place$ BEGIN"
         " IF TG_OP = 'UPDATE' AND coalesce(OLD.serial_written, OLD.serial_read) IS DISTINCT FROM"
         " coalesce(NEW.serial_written, NEW.serial_read) THEN"
         " PERFORM hbcal.place_unit(coalesce(OLD.serial_written, OLD.serial_read)); END IF;"
         " PERFORM hbcal.place_unit(coalesce(NEW.serial_written, NEW.serial_read)); RETURN NULL; END $place$;"
         "REVOKE EXECUTE ON FUNCTION hbcal.place_unit(text) FROM PUBLIC;"
         "CREATE TRIGGER runs_place_new AFTER INSERT ON hbcal.runs FOR EACH ROW"
         " WHEN (coalesce(NEW.serial_written, NEW.serial_read) IS NOT NULL AND NEW.result <> 'untested')"
         " EXECUTE FUNCTION hbcal.place_run();"
         "CREATE TRIGGER runs_place AFTER UPDATE ON hbcal.runs FOR EACH ROW WHEN (OLD.serial_written IS DISTINCT FROM"
         " NEW.serial_written OR OLD.serial_read IS DISTINCT FROM NEW.serial_read OR OLD.result <> NEW.result OR"
         " OLD.started_ms <> NEW.started_ms) EXECUTE FUNCTION hbcal.place_run();"
         // The guard of step 4, and a change of these two columns alone made by a trigger.
         "CREATE OR REPLACE FUNCTION hbcal.guard_run() RETURNS trigger LANGUAGE plpgsql"
         " SET search_path = pg_catalog, hbcal AS $guard$ BEGIN"
         " IF TG_OP = 'UPDATE' AND NEW.events = OLD.events + 1 AND NEW.events <="
         " (SELECT count(*) FROM hbcal.events WHERE run_id = NEW.run_id) THEN RETURN NEW; END IF;"
         // result is generated, not yet made in NEW here, and follows from the rest.
         " IF TG_OP = 'UPDATE' AND pg_trigger_depth() > 1 AND to_jsonb(NEW) - 'unit_first' - 'unit_passed' - 'result'"
         " = to_jsonb(OLD) - 'unit_first' - 'unit_passed' - 'result' THEN RETURN NEW; END IF;"
         " RAISE EXCEPTION '" +
         std::string(kRunsKeptFromEvents) + "'; END $guard$;";
}

// The columns of a day's sums, each as `form` makes it of the column's name (at each %).
constexpr const char* kDaySums[] = {"n_runs", "n_passed", "n_units", "n_passed_units", "n_first_pass", "n_retests"};
std::string EachDaySum(const std::string& form) {
  std::string out;
  for (const char* n : kDaySums) {
    std::string item = form;
    for (auto at = item.find('%'); at != std::string::npos; at = item.find('%', at + std::strlen(n))) {
      item.replace(at, 1, n);
    }
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}
// What a tested run of alias r adds to its day's sums, as the yield counts it (each column under
// its name): a run without a serial (unit_first null) is a unit of its own.
std::string DayShareSql(const std::string& r) {
  const std::string pass = "CASE WHEN " + r + ".result = 'pass' THEN 1 ELSE 0 END";
  const std::string first = "CASE WHEN " + r + ".unit_first IS NULL OR " + r + ".unit_first THEN 1 ELSE 0 END";
  const std::string ever =
      "CASE WHEN " + r + ".unit_first IS NULL THEN " + pass + " WHEN " + r + ".unit_passed THEN 1 ELSE 0 END";
  return "1 AS n_runs, " + pass + " AS n_passed, " + first + " AS n_units, " + first + " * " + ever +
         " AS n_passed_units, " + first + " * " + pass + " AS n_first_pass, 1 - " + first + " AS n_retests";
}
// A tested run whose start has a calendar day.
std::string DayCountedSql(const std::string& r) {
  return r + ".result <> 'untested' AND " + r + ".started_ms BETWEEN " + std::to_string(kDaySumsFirstMs) + " AND " +
         std::to_string(kDaySumsLastMs);
}
// The day (a date) of the moment ms in a zone PostgreSQL knows.
std::string DayOfSql(const std::string& ms, const std::string& zone) {
  return "(to_timestamp(" + ms + " / 1000.0) AT TIME ZONE " + zone + ")::date";
}

// The day sums as the runs give them, with the zone each time_zone stands for from `zones` (name, zone).
std::string DaySumsFromRunsSql(const std::string& zones) {
  return "SELECT t.station, t.time_zone, t.zone, t.day, min(t.started_ms) AS first_ms, max(t.started_ms) AS last_ms, " +
         EachDaySum("sum(t.%) AS %") + " FROM (SELECT r.station, r.time_zone, z.zone, r.started_ms, " +
         DayOfSql("r.started_ms", "z.zone") + " AS day, " + DayShareSql("r") + " FROM hbcal.runs AS r JOIN " + zones +
         " AS z ON z.name = r.time_zone WHERE " + DayCountedSql("r") + ") AS t GROUP BY 1, 2, 3, 4";
}
// Each time_zone of the runs with the zone it stands for: its own name when PostgreSQL knows it,
// else UTC, as the reads take it.
constexpr const char* kRunZonesSql =
    "(SELECT t.name, CASE WHEN t.name IN (SELECT name FROM pg_timezone_names) THEN t.name ELSE 'UTC' END AS zone"
    " FROM (SELECT DISTINCT time_zone AS name FROM hbcal.runs) AS t)";

// 7: a yield's sums by bench, time zone and the local day of the runs' start, kept by triggers
// as runs change (their result, start, or place among their unit's runs: a change at one bench
// may change a day of another), so that a yield over many days sums days, not runs. Each day
// keeps the first and last start of its runs (never narrowed: a run that moves away leaves them
// wider), so that a reader knows whether a window holds all of a day's runs. The zone a
// time_zone stands for is looked up once per name (pg_timezone_names takes tens of ms) and kept
// with each day, for a reader to find a day's runs by.
std::string DaySumsStep() {
  const std::string runs_policy =
      " station IN (SELECT b.station FROM hbcal.bench_roles b WHERE b.role = current_user)"
      " OR NOT EXISTS (SELECT 1 FROM hbcal.bench_roles b WHERE b.role = current_user)";
  return std::string(
             "CREATE TABLE hbcal.zones (name text PRIMARY KEY, zone text NOT NULL);"
             "CREATE TABLE hbcal.day_yields (station text NOT NULL, time_zone text NOT NULL, zone text NOT NULL,"
             " day date NOT NULL,"
             " first_ms bigint NOT NULL, last_ms bigint NOT NULL, n_runs bigint NOT NULL, n_passed bigint NOT NULL,"
             " n_units bigint NOT NULL, n_passed_units bigint NOT NULL, n_first_pass bigint NOT NULL,"
             " n_retests bigint NOT NULL, PRIMARY KEY (station, time_zone, day));"
             "INSERT INTO hbcal.zones ") +
         kRunZonesSql +
         ";"
         "INSERT INTO hbcal.day_yields (station, time_zone, zone, day, first_ms, last_ms, " +
         EachDaySum("%") + ") " + DaySumsFromRunsSql("hbcal.zones") +
         ";"
         "CREATE FUNCTION hbcal.zone_of(tz text) RETURNS text LANGUAGE plpgsql SECURITY DEFINER"
         " SET search_path = pg_catalog, hbcal AS $zone$ DECLARE z text; BEGIN"
         " SELECT k.zone INTO z FROM hbcal.zones AS k WHERE k.name = tz;"
         " IF z IS NULL THEN z := CASE WHEN tz IN (SELECT name FROM pg_timezone_names) THEN tz ELSE 'UTC' END;"
         " INSERT INTO hbcal.zones (name, zone) VALUES (tz, z) ON CONFLICT DO NOTHING; END IF;"
         " RETURN z; END $zone$;"
         "CREATE FUNCTION hbcal.count_day(r hbcal.runs, sign integer) RETURNS void LANGUAGE plpgsql SECURITY DEFINER"
         " SET search_path = pg_catalog, hbcal AS $count$ DECLARE z text; BEGIN"
         " IF NOT (" +
         DayCountedSql("r") +
         ") THEN RETURN; END IF;"
         " z := hbcal.zone_of(r.time_zone);"
         " INSERT INTO hbcal.day_yields AS d (station, time_zone, zone, day, first_ms, last_ms, " +
         EachDaySum("%") + ") SELECT r.station, r.time_zone, z, " + DayOfSql("r.started_ms", "z") +
         ", r.started_ms, r.started_ms, " + EachDaySum("sign * s.%") + " FROM (SELECT " + DayShareSql("r") +
         ") AS s ON CONFLICT (station, time_zone, day) DO UPDATE SET first_ms = least(d.first_ms, EXCLUDED.first_ms),"
         " last_ms = greatest(d.last_ms, EXCLUDED.last_ms), " +
         EachDaySum("% = d.% + EXCLUDED.%") +
         "; END $count$;"
         "REVOKE EXECUTE ON FUNCTION hbcal.zone_of(text) FROM PUBLIC;"
         "REVOKE EXECUTE ON FUNCTION hbcal.count_day(hbcal.runs, integer) FROM PUBLIC;"
         "CREATE FUNCTION hbcal.count_run() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER"
         " SET search_path = pg_catalog, hbcal AS $count$ BEGIN"
         " IF TG_OP <> 'INSERT' THEN PERFORM hbcal.count_day(OLD, -1); END IF;"
         " IF TG_OP <> 'DELETE' THEN PERFORM hbcal.count_day(NEW, 1); END IF; RETURN NULL; END $count$;"
         "CREATE TRIGGER runs_count_new AFTER INSERT ON hbcal.runs FOR EACH ROW WHEN (NEW.result <> 'untested')"
         " EXECUTE FUNCTION hbcal.count_run();"
         "CREATE TRIGGER runs_count AFTER UPDATE ON hbcal.runs FOR EACH ROW WHEN ((OLD.station, OLD.time_zone,"
         " OLD.started_ms, OLD.result, OLD.unit_first, OLD.unit_passed) IS DISTINCT FROM (NEW.station, NEW.time_zone,"
         " NEW.started_ms, NEW.result, NEW.unit_first, NEW.unit_passed)) EXECUTE FUNCTION hbcal.count_run();"
         "CREATE TRIGGER runs_count_gone AFTER DELETE ON hbcal.runs FOR EACH ROW EXECUTE FUNCTION hbcal.count_run();"
         "ALTER TABLE hbcal.day_yields ENABLE ROW LEVEL SECURITY;"
         "CREATE POLICY own_station_reads ON hbcal.day_yields FOR SELECT USING (" +
         runs_policy +
         ");"
         // Whoever may read the runs may read their sums.
         "DO $grant$ DECLARE g record; BEGIN FOR g IN SELECT DISTINCT grantee FROM"
         " information_schema.role_table_grants WHERE table_schema = 'hbcal' AND table_name = 'runs' AND"
         " privilege_type = 'SELECT' AND grantee <> current_user LOOP EXECUTE 'GRANT SELECT ON hbcal.day_yields TO '"
         " || CASE WHEN g.grantee = 'PUBLIC' THEN 'PUBLIC' ELSE quote_ident(g.grantee) END; END LOOP; END $grant$;";
}

// Step n brings version n-1 to n.
std::string StepSql(int version) {
  constexpr int kFixed = static_cast<int>(std::size(kFixedSteps));
  static_assert(kFixed + 4 == kServerSchemaVersion, "each version has its step");
  if (version <= kFixed) return kFixedSteps[version - 1];
  if (version == kFixed + 1) return RunsStep();
  if (version == kFixed + 2) return kReceivedStep;
  return version == kFixed + 3 ? UnitPlaceStep() : DaySumsStep();
}

bool RoleNameFits(std::string_view role) {
  if (role.empty() || role.size() > kMaxRoleName || role.starts_with("pg_")) return false;
  if (role.front() >= '0' && role.front() <= '9') return false;
  return std::all_of(role.begin(), role.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A role that is made when missing and left as it is when it exists.
std::string CreateRole(PgConnection& conn, std::string_view role) {
  return "DO $hbcal$ BEGIN CREATE ROLE " + conn.Identifier(role) +
         " LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $hbcal$;\n";
}

}  // namespace

int ServerSchemaVersion(PgConnection& conn, std::string* error) {
  PgResult exists = conn.Query("SELECT to_regclass('hbcal.schema_version') IS NOT NULL", {}, error);
  if (!exists) return -1;
  if (std::string_view(PQgetvalue(exists.get(), 0, 0)) != "t") return 0;
  PgResult version = conn.Query("SELECT max(version) FROM hbcal.schema_version", {}, error);
  if (!version) return -1;
  return PQgetisnull(version.get(), 0, 0) ? 0 : std::stoi(PQgetvalue(version.get(), 0, 0));
}

ServerSchemaResult InitServerSchema(PgConnection& conn, int target) {
  ServerSchemaResult result;
  std::string& error = result.error;
  // An index on a large table may take its time: no limit on either side while it is built.
  conn.SetQueryLimit(std::chrono::milliseconds::zero());
  const auto fail = [&] {
    if (conn.LastSqlState() == kInsufficientPrivilege) error += " (init-server must be run by the database's owner)";
    std::string ignored;
    conn.Exec("ROLLBACK", &ignored);
    conn.SetQueryLimit(kDefaultQueryLimit);
    return result;
  };
  if (!conn.Exec("BEGIN", &error) || !conn.Exec("SET LOCAL statement_timeout = 0", &error)) return fail();
  if (!conn.Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kLockKey}, &error)) return fail();
  result.from_version = ServerSchemaVersion(conn, &error);
  if (result.from_version < 0) return fail();
  if (result.from_version > kServerSchemaVersion) {
    error = "the server's schema is version " + std::to_string(result.from_version) +
            ", newer than this program knows (" + std::to_string(kServerSchemaVersion) + ")";
    return fail();
  }
  for (int version = result.from_version + 1; version <= target; ++version) {
    if (!conn.Exec(StepSql(version).c_str(), &error)) return fail();
  }
  result.to_version = std::max(result.from_version, target);
  if (!conn.Exec("UPDATE hbcal.schema_version SET version = $1::integer", {std::to_string(result.to_version)},
                 &error) ||
      !conn.Exec("COMMIT", &error)) {
    return fail();
  }
  conn.SetQueryLimit(kDefaultQueryLimit);
  result.ok = true;
  return result;
}

std::string DaySumsDifferSql() {
  const std::string kept = "(SELECT * FROM hbcal.day_yields WHERE (" + EachDaySum("%") + ") <> (0, 0, 0, 0, 0, 0))";
  const std::string differ = "(" + EachDaySum("d.%") + ") IS DISTINCT FROM (" + EachDaySum("s.%") +
                             ") OR d.zone IS DISTINCT FROM s.zone OR d.first_ms > s.first_ms OR d.last_ms < s.last_ms";
  return "SELECT * FROM (SELECT coalesce(d.station, s.station) AS station, coalesce(d.time_zone, s.time_zone) AS"
         " time_zone, coalesce(d.day, s.day)::text AS day FROM " +
         kept + " AS d FULL JOIN (" + DaySumsFromRunsSql(kRunZonesSql) +
         ") AS s ON (d.station, d.time_zone, d.day) = (s.station, s.time_zone, s.day) WHERE " + differ +
         ") AS x ORDER BY x.station COLLATE \"C\", x.time_zone COLLATE \"C\", x.day LIMIT 1";
}

std::string BenchRoleName(std::string_view station) {
  std::string role(kBenchRolePrefix);
  for (char c : station) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') role += c;
  }
  return role;
}

BenchRole ParseBenchRole(std::string_view text) {
  const auto eq = text.rfind('=');
  if (eq == std::string_view::npos) return {std::string(text), BenchRoleName(text), false};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), true};
}

std::string CheckServerRoles(std::string_view reader, const std::vector<BenchRole>& benches) {
  const auto bad = [](std::string_view role) {
    return "role \"" + std::string(role) +
           "\" is not 1 to 63 lowercase letters, digits and _ (not starting with a digit or pg_)";
  };
  if (!RoleNameFits(reader)) return bad(reader);
  std::map<std::string, const BenchRole*> byRole;
  for (const BenchRole& bench : benches) {
    if (bench.station.empty()) return "a bench needs its station: --bench STATION[=ROLE]";
    if (!bench.named && bench.role == kBenchRolePrefix) {
      return "station \"" + bench.station + "\" gives no role name: name one with --bench STATION=ROLE";
    }
    if (!RoleNameFits(bench.role)) return bad(bench.role);
    if (bench.role == reader) return "role \"" + bench.role + "\" cannot be both the reader and a bench";
    const auto [other, fresh] = byRole.emplace(bench.role, &bench);
    if (!fresh && other->second->station != bench.station && !(bench.named && other->second->named)) {
      return "stations \"" + other->second->station + "\" and \"" + bench.station + "\" both give role \"" +
             bench.role + "\": name each one's role with --bench STATION=ROLE";
    }
  }
  return {};
}

std::string ServerGrants(PgConnection& conn, std::string_view reader, const std::vector<BenchRole>& benches) {
  const std::string db = conn.Identifier(PQdb(conn.get()));
  const std::string r = conn.Identifier(reader);
  std::string sql = "-- The roles of the records server's database " + db +
                    ". Safe to run again: a role is made only when\n"
                    "-- missing. Give each a password with \\password ROLE and keep it in that computer's ~/.pgpass\n"
                    "-- (mode 0600), never in an address.\n"
                    "-- The reader: hbcal-records and the line view read every event, and change nothing.\n" +
                    CreateRole(conn, reader) + "GRANT CONNECT ON DATABASE " + db + " TO " + r + ";\n" +
                    "GRANT USAGE ON SCHEMA hbcal TO " + r + ";\n" +
                    "GRANT SELECT ON hbcal.events, hbcal.runs, hbcal.day_yields, hbcal.set_aside,"
                    " hbcal.schema_version, hbcal.bench_roles TO " +
                    r + ";\n";
  for (const BenchRole& bench : benches) {
    const std::string b = conn.Identifier(bench.role);
    sql += "-- The bench of station " + conn.Literal(bench.station) +
           ": inserts and reads its own station's events, changes nothing.\n" + CreateRole(conn, bench.role) +
           "GRANT CONNECT ON DATABASE " + db + " TO " + b + ";\n" + "GRANT USAGE ON SCHEMA hbcal TO " + b + ";\n" +
           "GRANT SELECT, INSERT ON hbcal.events, hbcal.set_aside TO " + b + ";\n" +
           "GRANT SELECT ON hbcal.runs, hbcal.day_yields, hbcal.schema_version, hbcal.bench_roles TO " + b + ";\n" +
           "INSERT INTO hbcal.bench_roles (role, station) VALUES (" + conn.Literal(bench.role) + ", " +
           conn.Literal(bench.station) + ") ON CONFLICT DO NOTHING;\n";
  }
  return sql;
}

bool ApplyServerGrants(PgConnection& conn, const std::string& sql, std::string* error) {
  const std::string transaction = "BEGIN;\n" + sql + "COMMIT;\n";
  if (conn.Exec(transaction.c_str(), error)) return true;
  if (conn.LastSqlState() == kInsufficientPrivilege) {
    *error += " (the grants must be applied by the database's owner, with the right to create roles)";
  }
  std::string ignored;
  conn.Exec("ROLLBACK", &ignored);
  return false;
}

}  // namespace record
