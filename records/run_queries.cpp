#include "records/run_queries.h"

#include "record/pg_schema.h"

namespace records {

namespace {

// Builds one query's text and parameters in a dialect.
class Sql {
 public:
  explicit Sql(Dialect d, std::vector<std::string>* params) : d_(d), params_(params) {}

  bool Server() const { return d_ == Dialect::kPostgres; }
  std::string Runs() const { return Server() ? "hbcal.runs" : "runs"; }
  std::string Events() const { return Server() ? "hbcal.events" : "events"; }
  // Text sorted and compared byte by byte, as SQLite does.
  std::string Bytes() const { return Server() ? " COLLATE \"C\"" : ""; }

  std::string Int(std::int64_t value) {
    const std::string p = Param(std::to_string(value));
    return Server() ? p + "::bigint" : "CAST(" + p + " AS INTEGER)";
  }
  std::string Text(const std::string& value) {
    const std::string p = Param(value);
    return Server() ? p + "::text" : p;
  }

  // The zone a run's time zone column stands for: PostgreSQL's name for it, or UTC for a name it
  // does not know ("unknown", a rule, a path), as the C++ rules read it. SQLite's functions do the same.
  std::string Zone(const std::string& column) const {
    if (!Server()) return column;
    return "CASE WHEN " + column + " IN (SELECT name FROM pg_timezone_names) THEN " + column + " ELSE 'UTC' END";
  }
  // The moment (UTC ms) of a wall-clock time (its fields as UTC ms) in the zone of a column.
  std::string WallToUtc(const std::string& wall, const std::string& zone_column) const {
    if (!Server()) return "wall_to_utc(" + wall + ", " + zone_column + ")";
    return "round(extract(epoch FROM (to_timestamp(" + wall + " / 1000.0) AT TIME ZONE 'UTC') AT TIME ZONE " +
           Zone(zone_column) + ") * 1000)::bigint";
  }
  // The calendar day (YYYY-MM-DD) of a moment (UTC ms) in the zone of a column; "?" out of range.
  // `known`: the column holds a zone the server knows already (Zone of one).
  std::string LocalDay(const std::string& ms, const std::string& zone_column, bool known = false) const {
    if (!Server()) return "local_day(" + ms + ", " + zone_column + ")";
    return "CASE WHEN " + ms + " BETWEEN " + std::to_string(kFirstDayMs) + " AND " + std::to_string(kLastDayMs) +
           " THEN to_char(to_timestamp(" + ms + " / 1000.0) AT TIME ZONE " + (known ? zone_column : Zone(zone_column)) +
           ", 'YYYY-MM-DD') ELSE '?' END";
  }
  // A column equal to a text with ASCII letters in either case, by the indexes the stores keep
  // for it (SQLite: COLLATE NOCASE; PostgreSQL: upper() in the "C" collation).
  std::string SameLetters(const std::string& column, const std::string& text) const {
    if (!Server()) return column + " = " + text + " COLLATE NOCASE";
    return "upper(" + column + " COLLATE \"C\") = upper(" + text + " COLLATE \"C\")";
  }
  // A column's value among a subquery's rows. On the server as an array, whose values the column's
  // index looks up one by one: `IN (subquery)` there may have every row of the table checked
  // against it instead (within an OR, or when a cursor asks for the rows in another index's order).
  std::string Among(const std::string& column, const std::string& subquery) const {
    return Server() ? column + " = ANY (ARRAY" + subquery + ")" : column + " IN " + subquery;
  }

  // The conditions that the run of alias `r` (with started_ms and time_zone) started in the
  // window: by the index on the start first, within a day of the wall-clock time, then exactly.
  std::vector<std::string> Started(const std::string& r, const Window& w) {
    std::vector<std::string> conditions;
    const std::string started = r + ".started_ms";
    const auto bound = [&](const TimeArg& time, const char* op, std::int64_t slack) {
      if (!time.wall_clock) {
        conditions.push_back(started + op + Int(time.ms));
        return;
      }
      conditions.push_back(started + op + Int(time.ms + slack));
      conditions.push_back(started + op + WallToUtc(Int(time.ms), r + ".time_zone"));
    };
    if (w.since) bound(*w.since, " >= ", -kMaxZoneShiftMs);
    if (w.until) bound(*w.until, " < ", kMaxZoneShiftMs);
    return conditions;
  }

 private:
  std::string Param(const std::string& value) {
    params_->push_back(value);
    return (Server() ? "$" : "?") + std::to_string(params_->size());
  }
  Dialect d_;
  std::vector<std::string>* params_;
};

std::string Where(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

// A run whose sequential test passed and that has not stopped (no run_ended, no later run at its
// bench) is under way, not Incomplete! yet: the condition that the run of alias r is not that.
std::string Finished(Sql& sql, const std::string& r) {
  return "NOT (" + r + ".last_outcome = 'pass' AND " + r + ".end_reason IS NULL AND NOT EXISTS (SELECT 1 FROM " +
         sql.Runs() + " AS n WHERE n.station" + sql.Bytes() + " = " + r + ".station AND n.started_ms > " + r +
         ".started_ms))";
}

// The conditions of a filter on runs of alias r.
std::vector<std::string> Conditions(Sql& sql, const std::string& r, const RunFilter& filter) {
  std::vector<std::string> conditions = sql.Started(r, filter.window);
  if (filter.serial) {
    const std::string serial = sql.Text(*filter.serial);
    conditions.push_back("(" + sql.SameLetters(r + ".serial_read", serial) + " OR " +
                         sql.SameLetters(r + ".serial_written", serial) + ")");
  }
  if (filter.station) conditions.push_back(r + ".station = " + sql.Text(*filter.station));
  if (filter.result) conditions.push_back(r + ".result = " + sql.Text(std::string(RunResultName(*filter.result))));
  if (filter.leave_out_unfinished) conditions.push_back(Finished(sql, r));
  return conditions;
}

// A run's unit: the serial written in it, else the one read at its start.
std::string UnitSerial(const std::string& r) { return "coalesce(" + r + ".serial_written, " + r + ".serial_read)"; }
// The unit's serial for a person: "-", the serial, or "S (read R)" when the run wrote another.
std::string SerialText(const std::string& r) {
  return "CASE WHEN " + r + ".serial_written IS NOT NULL AND " + r + ".serial_read IS NOT NULL AND " + r +
         ".serial_written <> " + r + ".serial_read THEN " + r + ".serial_written || ' (read ' || " + r +
         ".serial_read || ')' ELSE coalesce(" + UnitSerial(r) + ", '-') END";
}

}  // namespace

Query RunsQuery(Dialect d, const RunFilter& filter, bool widths) {
  Query q;
  Sql sql(d, &q.params);
  const std::string serial = UnitSerial("r");
  const std::string serial_text = SerialText("r");
  q.sql = "SELECT r.run_id, r.station, r.operator, r.time_zone, r.started_ms, r.ended_ms, " + serial +
          ", r.serial_read, " + serial_text + ", r.firmware_version, r.result, r.end_reason, r.events";
  if (widths) {
    for (const std::string& column : {std::string("r.station"), std::string("r.operator"), serial_text,
                                      std::string("CAST(r.firmware_version AS TEXT)"),
                                      std::string("CAST(r.events AS TEXT)"), std::string("r.run_id")}) {
      q.sql += ", max(length(" + column + ")) OVER ()";
    }
  }
  q.sql += " FROM " + sql.Runs() + " AS r" + Where(Conditions(sql, "r", filter)) + " ORDER BY r.started_ms, r.run_id" +
           sql.Bytes();
  return q;
}

namespace {

// Each tested run that a yield counts: its start, what it is grouped by (key), whether it passed,
// whether it is its unit's first run and whether its unit ever passed (a run without a serial is a
// unit of its own), as a query over the runs that keep the last two.
std::string PlacedRunsSql(Sql& sql, const std::string& key, const RunFilter& counted,
                          const std::vector<std::string>& also = {}) {
  std::vector<std::string> conditions = Conditions(sql, "r", counted);
  conditions.insert(conditions.begin(), "r.result <> 'untested'");
  conditions.insert(conditions.end(), also.begin(), also.end());
  const std::string alone = "r.unit_first IS NULL";  // of a tested run: it has no serial
  return "SELECT r.started_ms, " + key +
         " AS key, 1 AS counted, CASE WHEN r.result = 'pass' THEN 1 ELSE 0 END AS pass," + " CASE WHEN " + alone +
         " OR r.unit_first THEN 1 ELSE 0 END AS first, CASE WHEN " + alone +
         " THEN CASE WHEN r.result = 'pass' THEN 1 ELSE 0 END WHEN r.unit_passed THEN 1 ELSE 0 END AS ever FROM " +
         sql.Runs() + " AS r" + Where(conditions);
}

// The same worked out from every run of the counted runs' units: each tested run of those units
// with whether it is counted, then its place among its unit's runs by window functions.
std::string PlaceRunsSql(Sql& sql, const std::string& key, const RunFilter& counted) {
  const std::string unit = "coalesce(r.serial_written, r.serial_read)";
  const std::vector<std::string> chosen = Conditions(sql, "r", counted);
  std::string choose = "1", narrow;
  if (!chosen.empty()) {
    std::string all;
    for (const auto& c : chosen) all += (all.empty() ? "" : " AND ") + c;
    choose = "CASE WHEN " + all + " THEN 1 ELSE 0 END";
    // Only the runs of the units that have a run among those chosen: theirs are all that decide.
    std::string units;
    for (const auto& c : Conditions(sql, "w", counted)) units += " AND " + c;
    units = "(SELECT coalesce(w.serial_written, w.serial_read) FROM " + sql.Runs() +
            " AS w WHERE w.result <> 'untested'" + units + ")";
    narrow = " AND (" + all + " OR " + sql.Among("r.serial_written", units) + " OR " +
             sql.Among("r.serial_read", units) + ")";
  }
  // A unit's runs together, by byte order on the server too (the default collation sorts slower).
  const std::string by_unit = "PARTITION BY t.unit" + sql.Bytes();
  return "SELECT t.started_ms, t.key, t.counted, t.pass, CASE WHEN t.unit IS NULL OR row_number() OVER (" + by_unit +
         " ORDER BY t.started_ms, t.run_id" + sql.Bytes() +
         ") = 1 THEN 1 ELSE 0 END AS first, CASE WHEN t.unit IS NULL THEN t.pass ELSE max(t.pass) OVER (" + by_unit +
         ") END AS ever FROM (SELECT r.run_id, r.started_ms, " + key + " AS key, " + choose +
         " AS counted, CASE WHEN r.result = 'pass' THEN 1 ELSE 0 END AS pass, " + unit + " AS unit FROM " + sql.Runs() +
         " AS r WHERE r.result <> 'untested'" + narrow + ") AS t";
}

// The sums of a yield by group over `placed` (alias p).
constexpr const char* kYieldSums =
    "count(*) AS n_runs, sum(p.pass) AS n_passed, sum(p.first) AS n_units, sum(p.first * p.ever) AS n_passed_units,"
    " sum(p.first * p.pass) AS n_first_pass, sum(1 - p.first) AS n_retests";
// Those sums summed again over rows of alias `a` that hold them, each under its own name.
std::string YieldSumsOf(const std::string& a) {
  std::string sums;
  for (const char* n : {"n_runs", "n_passed", "n_units", "n_passed_units", "n_first_pass", "n_retests"}) {
    sums += std::string(sums.empty() ? "" : ", ") + "sum(" + a + "." + n + ") AS " + n;
  }
  return sums;
}
constexpr std::int64_t kQuarterMs = 15 * 60 * 1000;

// The yield's sums by day on the server, from runs that keep their unit's place: the runs are
// summed by zone and quarter hour (UTC, from the epoch), and each quarter is given its day once
// rather than each run. Every zone's offset is a whole number of quarter hours and changes on a
// quarter hour, so a quarter whose offset is such at both its ends lies within one day; the runs of
// any other quarter are given their days one by one (read again by the index on their start).
std::string QuarterDaysSql(Sql& sql, const RunFilter& counted) {
  const std::string quarter = std::to_string(kQuarterMs);
  // A quarter's first and last moments. It starts on a whole second, so its start is read from whole
  // seconds (integer division, not numeric: the wall clocks of 70,000 quarters cost a third as much).
  const std::string first_moment = "to_timestamp(z.q / 1000)";
  const std::string last_moment =
      "(" + first_moment + " + interval '" + std::to_string(kQuarterMs - 1) + " milliseconds')";
  // A quarter that the calendar's days cover (years 1 to 9999).
  const std::string in_range =
      "z.q BETWEEN " + std::to_string(kFirstDayMs) + " AND " + std::to_string(kLastDayMs - kQuarterMs);
  // The offset at the quarter's start is a whole number of quarter hours when the wall clock there
  // shows one (the quarter starts on one in UTC), and the same at its last moment when the wall
  // clock has moved on by the quarter less a millisecond.
  const std::string even = in_range + " AND z.local_end - z.local_start = interval '" + std::to_string(kQuarterMs - 1) +
                           " milliseconds' AND date_part('minute', z.local_start)::integer % 15 = 0 AND"
                           " date_part('second', z.local_start) = 0";
  const std::string placed =
      PlacedRunsSql(sql, "r.time_zone", counted,
                    {"r.time_zone = o.key", "r.started_ms >= o.q", "r.started_ms < o.q + " + quarter + "::bigint"});
  // Each quarter with its zone, then with its wall clock at both ends: subqueries that are not
  // merged into the one above (OFFSET 0), so that each is worked out once per quarter and nothing
  // is stored between them.
  const std::string zoned = "SELECT o.*, " + sql.Zone("o.key") + " AS zone FROM quarters AS o OFFSET 0";
  const std::string clocked = "SELECT z.*, CASE WHEN " + in_range + " THEN " + first_moment +
                              " AT TIME ZONE z.zone END AS local_start, CASE WHEN " + in_range + " THEN " +
                              last_moment + " AT TIME ZONE z.zone END AS local_end FROM (" + zoned + ") AS z OFFSET 0";
  // The quarters' sums; each quarter, whether it is even and, if so, its date (made a text once per
  // day); then the runs of the uneven ones (OFFSET 0: looked up for each such quarter, not joined
  // with every run).
  return "quarters AS (SELECT p.key, p.started_ms - ((p.started_ms % " + quarter + ") + " + quarter + ") % " + quarter +
         " AS q, " + kYieldSums +
         " FROM placed AS p GROUP BY 1, 2),"
         " even AS MATERIALIZED (SELECT z.*, CASE WHEN " +
         even + " THEN z.local_start::date END AS day FROM (" + clocked + ") AS z), grouped AS (SELECT d.grp, " +
         YieldSumsOf("d") + " FROM (SELECT to_char(o.day, 'YYYY-MM-DD') AS grp, " + YieldSumsOf("o") +
         " FROM even AS o WHERE o.day IS NOT NULL GROUP BY o.day UNION ALL SELECT " +
         sql.LocalDay("p.started_ms", "o.zone", true) + ", " + kYieldSums + " FROM even AS o CROSS JOIN LATERAL (" +
         placed + " OFFSET 0) AS p WHERE o.day IS NULL GROUP BY p.started_ms, o.zone) AS d GROUP BY 1)";
}

// All of the conditions, or true.
std::string AllOf(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) out += (out.empty() ? "" : " AND ") + c;
  return out.empty() ? "true" : out;
}

// The yield's sums by day or by bench on a server that keeps them by bench, zone and local day
// (hbcal.day_yields, alias d, with the zone its time_zone stands for and the first and last start
// of each day's runs). A day whose first
// and last start are both in the window has all its runs there: it is summed as kept. The runs of
// a day the window cuts are counted one by one, read by the index on their bench and start, as are
// those of each bench's latest day when runs under way are left out (the one such run of a bench
// is its latest), and the runs started outside the calendar's days, which have no day.
std::string DaySumsSql(Sql& sql, YieldGroup by, const RunFilter& counted) {
  static_assert(kFirstDayMs == record::kDaySumsFirstMs && kLastDayMs == record::kDaySumsLastMs);
  const Window since{.since = counted.window.since}, until{.until = counted.window.until};
  // The window's bounds for the first (f) and last (l) start of a day's runs, in the day's zone.
  const std::string first_since = AllOf(sql.Started("f", since)), last_until = AllOf(sql.Started("l", until));
  const std::string last_since = AllOf(sql.Started("l", since)), first_until = AllOf(sql.Started("f", until));
  std::vector<std::string> overlaps{"(d.n_runs <> 0)", last_since, first_until};
  if (counted.station) overlaps.push_back("d.station = " + sql.Text(*counted.station));
  std::string whole = first_since + " AND " + last_until, latest;
  if (counted.leave_out_unfinished) {
    // Each bench's latest start, looked up once per bench.
    latest = " LEFT JOIN (SELECT b.station, (SELECT max(n.started_ms) FROM " + sql.Runs() + " AS n WHERE n.station" +
             sql.Bytes() +
             " = b.station) AS ms FROM (SELECT DISTINCT station FROM hbcal.day_yields) AS b) AS latest"
             " ON latest.station = d.station";
    whole += " AND d.last_ms < latest.ms";
  }
  const std::string days = "SELECT d.*, CASE WHEN " + whole + " THEN 1 ELSE 0 END AS whole FROM hbcal.day_yields AS d" +
                           latest +
                           " CROSS JOIN LATERAL (SELECT d.first_ms AS started_ms, d.time_zone) AS f CROSS JOIN LATERAL"
                           " (SELECT d.last_ms AS started_ms, d.time_zone) AS l" +
                           Where(overlaps);
  const bool by_day = by == YieldGroup::kDay;
  const std::string day_text = "to_char(o.day, 'YYYY-MM-DD')";
  // A cut day's runs: its bench's in its zone, between its first and last start, on that day.
  const std::string cut = PlacedRunsSql(sql, "r.station", counted,
                                        {"r.station" + sql.Bytes() + " = o.station", "r.time_zone = o.time_zone",
                                         "r.started_ms BETWEEN o.first_ms AND o.last_ms",
                                         sql.LocalDay("r.started_ms", "o.zone", true) + " = " + day_text});
  const std::string dayless = PlacedRunsSql(
      sql, "r.station", counted,
      {"(r.started_ms < " + std::to_string(kFirstDayMs) + " OR r.started_ms > " + std::to_string(kLastDayMs) + ")"});
  return "days AS MATERIALIZED (" + days + "), grouped AS (SELECT u.grp, " + YieldSumsOf("u") + " FROM (SELECT " +
         (by_day ? "to_char(d.day, 'YYYY-MM-DD')" : "d.station") + " AS grp, " + YieldSumsOf("d") +
         " FROM days AS d WHERE d.whole = 1 GROUP BY 1 UNION ALL SELECT " + (by_day ? day_text : "o.station") + ", " +
         kYieldSums + " FROM days AS o CROSS JOIN LATERAL (" + cut +
         " OFFSET 0) AS p WHERE o.whole = 0 GROUP BY 1 UNION ALL SELECT " + (by_day ? "'?'" : "p.key") + ", " +
         kYieldSums + " FROM (" + dayless + ") AS p GROUP BY 1) AS u GROUP BY 1)";
}

}  // namespace

Query YieldQuery(Dialect d, YieldGroup by, const RunFilter& filter, RunsKeep keeps) {
  Query q;
  q.summed = true;
  Sql sql(d, &q.params);
  RunFilter counted;  // the window and station choose the runs counted; units are the whole record's
  counted.window = filter.window;
  counted.station = filter.station;
  counted.leave_out_unfinished = filter.leave_out_unfinished;
  const std::string key = by == YieldGroup::kDay       ? "r.time_zone"
                          : by == YieldGroup::kStation ? "r.station"
                                                       : "r.operator";
  const std::string group = by == YieldGroup::kDay ? sql.LocalDay("p.started_ms", "p.key") : "p.key";
  const bool placed_in_runs = keeps != RunsKeep::kFacts && sql.Server();
  std::string grouped;
  if (keeps == RunsKeep::kDaySums && sql.Server() && by != YieldGroup::kOperator) {
    grouped = DaySumsSql(sql, by, counted);
  } else {
    const std::string placed = placed_in_runs ? PlacedRunsSql(sql, key, counted) : PlaceRunsSql(sql, key, counted);
    grouped = "placed AS (" + placed + "), " +
              (placed_in_runs && by == YieldGroup::kDay ? QuarterDaysSql(sql, counted)
                                                        : "grouped AS (SELECT " + group + " AS grp, " + kYieldSums +
                                                              " FROM placed AS p WHERE p.counted = 1 GROUP BY 1)");
  }
  // The counts of the runs counted, by group, and their sum.
  q.sql = "WITH " + grouped +
          " SELECT grp, total, n_runs, n_passed, n_units, n_passed_units, n_first_pass, n_retests FROM ("
          "SELECT grp, 0 AS total, n_runs, n_passed, n_units, n_passed_units, n_first_pass, n_retests FROM grouped"
          " UNION ALL SELECT NULL, 1, coalesce(sum(n_runs), 0), coalesce(sum(n_passed), 0), coalesce(sum(n_units), 0),"
          " coalesce(sum(n_passed_units), 0), coalesce(sum(n_first_pass), 0), coalesce(sum(n_retests), 0) FROM grouped)"
          " AS y ORDER BY total, grp" +
          sql.Bytes();
  return q;
}

Query HistoryQuery(Dialect d, const std::string& serial, const Window& window) {
  Query q;
  Sql sql(d, &q.params);
  RunFilter unit;
  unit.window = window;
  unit.serial = serial;
  const std::string c = sql.Bytes();
  // A run's events in its chain's order; its chain (ChainKey), first seq and the time of its first event.
  const std::string in_chain = "chain" + c + ", older_station" + c + ", seq";
  q.sql = "WITH unit_runs AS (SELECT r.run_id FROM " + sql.Runs() + " AS r" + Where(Conditions(sql, "r", unit)) +
          "), ev AS (SELECT " + kEventColumns +
          ", CASE WHEN chain = '' THEN station END AS older_station,"
          " CASE WHEN chain = '' THEN 'station:' || station ELSE chain END AS chain_key FROM " +
          sql.Events() +
          " WHERE run_id IN (SELECT run_id FROM unit_runs)),"
          " firsts AS (SELECT ev.*, first_value(chain_key) OVER w AS run_chain, first_value(seq) OVER w AS run_seq,"
          " first_value(time_ms) OVER w AS run_ms FROM ev WINDOW w AS (PARTITION BY run_id ORDER BY " +
          in_chain +
          ")),"
          // A merge of the chains takes the next run of the chain whose next run started first; a
          // run that started before one of its own chain's earlier runs comes right after it.
          " merged AS (SELECT firsts.*, max(run_ms) OVER (PARTITION BY run_chain ORDER BY run_seq, run_id" +
          c + ", " + in_chain + " ROWS UNBOUNDED PRECEDING) AS merge_ms FROM firsts)" + " SELECT " + kEventColumns +
          " FROM merged ORDER BY merge_ms, run_chain" + c + ", run_seq, run_id" + c + ", " + in_chain;
  return q;
}

std::string RunStartedIn(Dialect d, const Window& window, const std::string& run_id, std::vector<std::string>* params) {
  if (!window.since && !window.until) return {};
  Sql sql(d, params);
  return sql.Among(run_id, "(SELECT r.run_id FROM " + sql.Runs() + " AS r" + Where(sql.Started("r", window)) + ")");
}

Query StatusQuery(const Window& window, bool with_set_aside) {
  Query q;
  Sql sql(Dialect::kSqlite, &q.params);
  const std::string in_window = (window.since || window.until) ? "e.run_id IN (SELECT run_id FROM w) AND " : "";
  const std::string not_uploaded = "NOT EXISTS (SELECT 1 FROM uploads AS u WHERE u.event_id = e.event_id)";
  const std::string not_set_aside =
      with_set_aside ? " AND NOT EXISTS (SELECT 1 FROM set_aside AS s WHERE s.event_id = e.event_id)" : "";
  const std::string state = "FROM upload_state WHERE id = 1)";
  q.sql = "WITH w AS (SELECT r.run_id, r.events FROM runs AS r" + Where(sql.Started("r", window)) +
          "), pending AS (SELECT e.time_ms FROM events AS e WHERE " + in_window + not_uploaded + not_set_aside + ")";
  if (with_set_aside) {
    q.sql +=
        ", aside AS (SELECT s.event_id, s.reason, s.set_aside_ms, s.rowid AS n FROM set_aside AS s JOIN events AS e"
        " ON e.event_id = s.event_id WHERE " +
        in_window + not_uploaded + ")";
  }
  q.sql += " SELECT counted.n, counted.events, p.n, p.oldest, (SELECT coalesce(last_upload_ms, 0) " + state +
           ", (SELECT coalesce(last_error, '') " + state + ", (SELECT coalesce(last_error_ms, 0) " + state + ", " +
           (with_set_aside ? "(SELECT count(DISTINCT event_id) FROM aside), (SELECT event_id || ': ' || reason FROM"
                             " aside ORDER BY set_aside_ms DESC, n DESC LIMIT 1)"
                           : "0, NULL") +
           " FROM (SELECT count(*) AS n, coalesce(sum(events), 0) AS events FROM w) AS counted,"
           " (SELECT count(*) AS n, coalesce(min(time_ms), 0) AS oldest FROM pending) AS p";
  return q;
}

Query LatestRunsQuery(Dialect d, std::optional<std::int64_t> since_ms) {
  Query q;
  Sql sql(d, &q.params);
  const std::string c = sql.Bytes();
  // The stations one after another by the index on (station, start); then each one's latest run.
  std::string active;
  if (since_ms) {
    active = " AND EXISTS (SELECT 1 FROM " + sql.Runs() + " AS a WHERE a.station" + c + " = st.station AND" +
             " a.started_ms >= " + sql.Int(*since_ms) + ")";
  }
  q.sql = "WITH RECURSIVE st(station) AS (SELECT min(station" + c + ") FROM " + sql.Runs() +
          " UNION ALL SELECT (SELECT min(n.station" + c + ") FROM " + sql.Runs() + " AS n WHERE n.station" + c +
          " > st.station) FROM st WHERE st.station IS NOT NULL)"
          " SELECT r.station, r.run_id, r.started_ms, r.ended_ms, " +
          UnitSerial("r") + ", " + SerialText("r") +
          ", r.result, r.end_reason, r.tool_version, r.time_zone, r.firmware_version FROM st JOIN " + sql.Runs() +
          " AS r ON r.run_id = (SELECT l.run_id FROM " + sql.Runs() + " AS l WHERE l.station" + c +
          " = st.station ORDER BY l.started_ms DESC, l.run_id" + c + " DESC LIMIT 1) WHERE st.station IS NOT NULL" +
          active + " ORDER BY r.station" + c;
  return q;
}

Query FailuresQuery(Dialect d, const RunFilter& filter, bool by_station) {
  Query q;
  q.summed = true;
  Sql sql(d, &q.params);
  const std::string c = sql.Bytes();
  std::vector<std::string> conditions = Conditions(sql, "r", filter);
  conditions.push_back("r.result IN ('fail', 'incomplete')");
  conditions.push_back(Finished(sql, "r"));
  // Ordered by the output column `station` (in byte order already): the server would read
  // `station COLLATE "C"` as the runs' column, which is not grouped when the station is NULL.
  const std::string station = by_station ? "r.station" + c : "NULL";
  q.sql = "SELECT " + station +
          " AS station, r.result, r.last_test, r.failed_button, r.failed_step, count(*) AS runs FROM " + sql.Runs() +
          " AS r" + Where(conditions) + " GROUP BY 1, 2, 3, 4, 5 ORDER BY runs DESC, station, r.result" + c +
          ", r.last_test" + c + ", r.failed_button" + c + ", r.failed_step" + c;
  return q;
}

bool IsSavedValue(std::string_view column) {
  if (column.substr(0, 6) != "saved_") return false;
  for (const record::RunFact& f : record::RunFacts()) {
    if (f.column == column) return true;
  }
  return false;
}

Query SavesQuery(Dialect d, const RunFilter& filter, std::optional<std::int64_t> firmware, std::string_view column,
                 std::int64_t limit, bool latest) {
  Query q;
  if (!IsSavedValue(column)) return q;  // no query over a column that is not a saved value
  Sql sql(d, &q.params);
  const std::string value = "r." + std::string(column);
  std::vector<std::string> conditions = Conditions(sql, "r", filter);
  conditions.push_back(value + " IS NOT NULL");
  if (firmware) conditions.push_back("r.firmware_version = " + sql.Int(*firmware));
  const std::string c = sql.Bytes();
  const std::string order = latest ? " DESC" : "";
  q.sql =
      "SELECT run_id, started_ms, station, serial, firmware_version, value FROM (SELECT r.run_id, r.started_ms,"
      " r.station, " +
      UnitSerial("r") + " AS serial, r.firmware_version, " + value + " AS value FROM " + sql.Runs() + " AS r" +
      Where(conditions) + " ORDER BY r.started_ms" + order + ", r.run_id" + c + order + " LIMIT " + sql.Int(limit) +
      ") AS s ORDER BY started_ms, run_id" + c;
  return q;
}

Query SaveFirmwaresQuery(Dialect d, const RunFilter& filter) {
  Query q;
  q.summed = true;
  Sql sql(d, &q.params);
  std::vector<std::string> conditions = Conditions(sql, "r", filter);
  conditions.push_back("r.firmware_version IS NOT NULL");
  conditions.push_back("(r.saved_intensity_sequential IS NOT NULL OR r.saved_intensity_handbrake IS NOT NULL)");
  q.sql = "SELECT DISTINCT r.firmware_version FROM " + sql.Runs() + " AS r" + Where(conditions) + " ORDER BY 1";
  return q;
}

Query HourlyQuery(Dialect d, const RunFilter& filter) {
  Query q;
  q.summed = true;
  Sql sql(d, &q.params);
  std::vector<std::string> conditions = Conditions(sql, "r", filter);
  conditions.push_back("r.result <> 'untested'");
  const std::string hour = "(r.started_ms - (r.started_ms % 3600000))";  // starts are after 1970
  q.sql = "SELECT " + hour + " AS hour, count(*), sum(CASE WHEN r.result = 'pass' THEN 1 ELSE 0 END) FROM " +
          sql.Runs() + " AS r" + Where(conditions) + " GROUP BY 1 ORDER BY 1";
  return q;
}

Query ChangeQuery(Dialect d) {
  Query q;
  q.sql = d == Dialect::kPostgres ? "SELECT coalesce(max(received_at)::text, '') FROM hbcal.events"
                                  : "SELECT coalesce(max(rowid), 0) FROM events";
  return q;
}

Query SetAsideQuery() {
  Query q;
  q.sql =
      "SELECT s.station, count(DISTINCT s.event_id), max(s.set_aside_at)::text FROM hbcal.set_aside AS s WHERE NOT"
      " EXISTS (SELECT 1 FROM hbcal.events AS e WHERE e.event_id = s.event_id) GROUP BY s.station"
      " ORDER BY s.station COLLATE \"C\"";
  return q;
}

}  // namespace records
