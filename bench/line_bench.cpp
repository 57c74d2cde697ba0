// hbcal-records over a whole line's record on its PostgreSQL server: 10,000,000 events of 20
// benches over two years (1,000,000 runs), made in the server by SQL, not through the uploader.
// Each read is the real program, started as a person starts it, over the whole line and over its
// last week. scripts/bench --line runs it under pg_virtualenv (HBCAL_BENCH_PG=1); the line is
// made once per server and kept in the database hbcal_line.
//
// Figures for people: nothing passes or fails on them. The program's peak memory and the
// server's largest private memory while it ran are reported as counters (kB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/run_facts.h"

extern char** environ;

namespace {

constexpr const char* kDatabase = "hbcal_line";
constexpr std::int64_t kRuns = 1'000'000;  // ten events each
constexpr int kStations = 20;
constexpr std::int64_t kLineStart = 1734220800000;  // 2024-12-15 UTC
constexpr std::int64_t kTwoYearsMs = 730LL * 24 * 3600 * 1000;
constexpr std::int64_t kWeekMs = 7LL * 24 * 3600 * 1000;

std::string Url() { return std::string("postgresql:///") + kDatabase + "?sslmode=disable"; }

// The line's events, made where they are kept. Run r is at station r % 20, starts at an even share
// of the two years and has ten events 20 s apart: the unit read, the sequential calibration saved,
// its test, the handbrake calibration saved, its test, the serial number written, both
// calibrations fine-tuned and saved again (values about a centre with a spread; the handbrake's
// trigger drifts at station 7 over the second year), the last test, which decides the run (the
// sequential test failed in 2 % of runs with the button and the step, the handbrake test failed in
// 5 %, "Incomplete!" in 1 %), and the end. Every eighth run is the retest of its station's unit of
// 20 runs before.
constexpr const char* kMakeLine = R"sql(
INSERT INTO hbcal.events (event_id, run_id, station, seq, time_ms, time_zone, tool_version, tool_build, operator,
                          type, data, prev_hash, hash, body, chain)
SELECT md5(r::text || ':' || k), run_id, station, (r / 20) * 10 + k + 1, t0 + k * 20000, 'Europe/Prague', '1.12',
       'synthetic', 'op' || (r % 7), type, data, md5(r::text || ':' || (k - 1)) || md5('p'),
       md5(r::text || ':' || k) || md5('h'), jsonb_build_object('type', type, 'data', data)::text,
       'line-chain-' || station
FROM (SELECT r, md5('run' || r) AS run_id, 'bench-' || lpad((r % 20)::text, 2, '0') AS station,
             1734220800000 + r * (63072000000 / 1000000) AS t0,
             'SYN' || lpad((CASE WHEN r % 8 = 7 AND r >= 20 THEN r - 20 ELSE r END)::text, 11, '0') AS serial,
             (r * 7919) % 100 AS dice, (r * 104729) % 1000 AS noise,
             CASE WHEN r % 20 = 7 AND r > 500000 THEN (r - 500000) / 50000 ELSE 0 END AS drift
      FROM generate_series(0, $1::bigint - 1) AS r) AS run,
LATERAL (VALUES
  (0, 'run_started', jsonb_build_object('vendor_id', 4617, 'product_id', 46741, 'boot_product_id', 46742,
     'firmware_version', CASE WHEN r < 400000 THEN 523 ELSE 524 END, 'serial', NULL, 'production_flags', 0,
     'intensity', jsonb_build_object('sequential', 0, 'handbrake', 0),
     'sequential', jsonb_build_object('up', 0, 'down', 0),
     'handbrake', jsonb_build_object('rest', 0, 'trigger', 0, 'end', 0), 'older_record_converted', false)),
  (1, 'calibration_saved', jsonb_build_object('kind', 'sequential', 'intensity_code', 3,
     'positions', jsonb_build_object('up', 41, 'down', 201), 'flags_before', 0, 'flags_after', 10,
     'writes', '[]'::jsonb)),
  (2, 'test_result', jsonb_build_object('test', 'sequential', 'outcome', 'pass', 'shown', NULL)),
  (3, 'calibration_saved', jsonb_build_object('kind', 'handbrake', 'intensity_code', 4,
     'positions', jsonb_build_object('rest', 12, 'trigger', 60, 'end', 230), 'flags_before', 10,
     'flags_after', 90, 'writes', '[]'::jsonb)),
  (4, 'test_result', jsonb_build_object('test', 'handbrake', 'outcome', 'pass', 'shown', 'OK')),
  (5, 'serial_number_written', jsonb_build_object('serial', serial, 'bytes', '00000000')),
  (6, 'calibration_saved', jsonb_build_object('kind', 'sequential', 'intensity_code', 3 + noise % 3,
     'positions', jsonb_build_object('up', 40 + noise % 7, 'down', 200 + noise % 9), 'flags_before', 90,
     'flags_after', 90, 'writes', '[]'::jsonb)),
  (7, 'calibration_saved', jsonb_build_object('kind', 'handbrake', 'intensity_code', 4 + noise % 2,
     'positions', jsonb_build_object('rest', 10 + noise % 5, 'trigger', 58 + noise % 6 + drift,
     'end', 225 + noise % 11), 'flags_before', 90, 'flags_after', 90, 'writes', '[]'::jsonb)),
  (8, 'test_result', CASE
     WHEN dice < 2 THEN jsonb_build_object('test', 'sequential', 'outcome', 'fail', 'shown', 'FAIL',
       'button', (ARRAY['-', '+', '(!)'])[1 + noise % 3], 'step', '-', 'presses', noise % 10)
     WHEN dice < 7 THEN jsonb_build_object('test', 'handbrake', 'outcome', 'fail', 'shown', 'FAIL',
       'button', (ARRAY['-', '+', '(!)'])[1 + noise % 3], 'step', (ARRAY['-', '+', '(!)'])[1 + dice % 3],
       'presses', noise % 10)
     WHEN dice < 8 THEN jsonb_build_object('test', 'handbrake', 'outcome', 'incomplete', 'shown', 'Incomplete!')
     ELSE jsonb_build_object('test', 'handbrake', 'outcome', 'pass', 'shown', 'OK') END),
  (9, 'run_ended', jsonb_build_object('reason', 'unplugged'))
) AS e(k, type, data)
)sql";

bool Exec(record::PgConnection& conn, const std::string& sql, const std::vector<std::string>& params = {}) {
  std::string error;
  if (conn.Exec(sql.c_str(), params, &error)) return true;
  std::fprintf(stderr, "line_bench: %s\n", error.c_str());
  return false;
}

std::string Scalar(record::PgConnection& conn, const char* sql) {
  std::string error;
  record::PgResult r = conn.Query(sql, {}, &error);
  return r && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

std::vector<std::string> Column(record::PgConnection& conn, const char* sql) {
  std::string error;
  record::PgResult r = conn.Query(sql, {}, &error);
  std::vector<std::string> values;
  for (int row = 0; r && row < PQntuples(r.get()); ++row) values.emplace_back(PQgetvalue(r.get(), row, 0));
  return values;
}

bool ExecAll(record::PgConnection& conn, const std::vector<std::string>& statements) {
  return std::all_of(statements.begin(), statements.end(), [&conn](const std::string& sql) { return Exec(conn, sql); });
}

// The events in one transaction with the server's checks and the fold off, the secondary indexes
// dropped during the load and made again afterwards from their own definitions.
bool MakeEvents(record::PgConnection& conn) {
  const std::string secondary =
      " FROM pg_indexes WHERE schemaname = 'hbcal' AND tablename = 'events' AND indexname <> 'events_pkey'";
  const std::vector<std::string> drops =
      Column(conn, ("SELECT 'DROP INDEX hbcal.' || quote_ident(indexname)" + secondary).c_str());
  const std::vector<std::string> makes = Column(conn, ("SELECT indexdef" + secondary).c_str());
  return Exec(conn, "BEGIN") && Exec(conn, "SET LOCAL session_replication_role = replica") && ExecAll(conn, drops) &&
         Exec(conn, kMakeLine, {std::to_string(kRuns)}) && ExecAll(conn, makes) && Exec(conn, "COMMIT");
}

// Makes the line once: the schema before runs kept their unit's place, the events, then the runs
// of them as an upgrade makes them for events already stored, then the upgrades that place each
// run among its unit's runs and sum the yield by bench, zone and day, timed. The planner,
// estimating far fewer runs than there are, would hash the whole events table once for each group
// of facts (far beyond work_mem, on disk): the runs are made by index look-ups instead, minutes
// instead of hours. Last, the runs are stored in
// the order they started, as a line's server holds them, its runs made as their events arrive.
bool MakeLine() {
  std::string error;
  auto admin = record::PgConnection::Connect("postgresql:///postgres?sslmode=disable", &error);
  if (!admin) {
    std::fprintf(stderr, "line_bench: %s\n", error.c_str());
    return false;
  }
  if (Scalar(*admin, (std::string("SELECT count(*) FROM pg_database WHERE datname = '") + kDatabase + "'").c_str()) ==
      "0") {
    if (!Exec(*admin, std::string("CREATE DATABASE ") + kDatabase)) return false;
  }
  auto conn = record::PgConnection::Connect(Url(), &error);
  if (!conn || !record::InitServerSchema(*conn, record::kUnitsPlacedSchema - 1).ok) return false;
  if (Scalar(*conn, "SELECT EXISTS (SELECT 1 FROM hbcal.runs)") == "t") return record::InitServerSchema(*conn).ok;
  std::fprintf(stderr, "line_bench: making the line of %lld runs in the server (some minutes)\n",
               static_cast<long long>(kRuns));
  conn->SetQueryLimit(std::chrono::milliseconds::zero());  // no limit on either side for the load
  if (!ExecAll(*conn, {"SET statement_timeout = 0", "SET maintenance_work_mem = '1GB'"})) return false;
  if (Scalar(*conn, "SELECT EXISTS (SELECT 1 FROM hbcal.events)") != "t" && !MakeEvents(*conn)) return false;
  if (!ExecAll(*conn, {"ANALYZE hbcal.events", "SET work_mem = '1GB'", "SET enable_hashjoin = off",
                       "SET enable_mergejoin = off",
                       record::FillRunsSql(record::Dialect::kPostgres, "hbcal.events", "hbcal.runs"), "RESET work_mem",
                       "RESET enable_hashjoin", "RESET enable_mergejoin", "ANALYZE hbcal.runs"})) {
    return false;
  }
  const auto upgrade_start = std::chrono::steady_clock::now();
  const auto upgraded = record::InitServerSchema(*conn);
  if (!upgraded.ok) {
    std::fprintf(stderr, "line_bench: %s\n", upgraded.error.c_str());
    return false;
  }
  std::fprintf(stderr,
               "line_bench: the upgrades that place each run among its unit's runs and sum its days took %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - upgrade_start).count());
  return ExecAll(*conn,
                 {"CLUSTER hbcal.runs USING runs_started", "VACUUM ANALYZE hbcal.events", "VACUUM ANALYZE hbcal.runs"});
}

std::string UtcText(std::int64_t ms) {
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%MZ", &tm);
  return text;
}

// The largest private resident memory (kB) of the server's processes for the line's database
// now: a backend's own memory (sorts, hashes, caches), without the shared buffers it has touched,
// which its resident size counts too.
long ServerPrivateKb() {
  long largest = 0;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(process.path() / "cmdline");
    std::string title;
    std::getline(cmdline, title, '\0');
    if (title.rfind("postgres: ", 0) != 0 || title.find(kDatabase) == std::string::npos) continue;
    std::ifstream status(process.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("RssAnon:", 0) == 0) largest = std::max(largest, std::atol(line.c_str() + 8));
    }
  }
  return largest;
}

struct Peaks {
  long program_kb = -1;  // the program's peak resident memory
  long server_kb = 0;    // the server's largest private memory seen while it ran, every 20 ms
};

// Runs the program with its output thrown away; -1 as its memory when it failed.
Peaks RunProgram(const std::vector<std::string>& args) {
  constexpr auto kSampleEvery = std::chrono::milliseconds(20);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Peaks peaks;
  if (spawned != 0) return peaks;
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0) {
    peaks.server_kb = std::max(peaks.server_kb, ServerPrivateKb());
    std::this_thread::sleep_for(kSampleEvery);
  }
  if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) peaks.program_kb = usage.ru_maxrss;
  return peaks;
}

void Read(benchmark::State& state, std::vector<std::string> command, bool lastWeek) {
  static const bool made = std::getenv("HBCAL_BENCH_PG") != nullptr && MakeLine();
  if (!made) {
    state.SkipWithError("no PostgreSQL server for the line (scripts/bench --line runs this under pg_virtualenv)");
    return;
  }
  std::vector<std::string> args{HBCAL_RECORDS_PROGRAM, "--server", Url()};
  args.insert(args.end(), command.begin(), command.end());
  if (lastWeek) {
    const std::int64_t end = kLineStart + kTwoYearsMs;
    for (const std::string& arg :
         {std::string("--since"), UtcText(end - kWeekMs), std::string("--until"), UtcText(end)}) {
      args.push_back(arg);
    }
  }
  Peaks largest;
  for (auto _ : state) {
    const Peaks peaks = RunProgram(args);
    if (peaks.program_kb < 0) {
      state.SkipWithError("hbcal-records failed");
      return;
    }
    largest.program_kb = std::max(largest.program_kb, peaks.program_kb);
    largest.server_kb = std::max(largest.server_kb, peaks.server_kb);
  }
  state.counters["program_peak_kB"] = static_cast<double>(largest.program_kb);
  state.counters["server_private_kB"] = static_cast<double>(largest.server_kb);
}

void Register(const char* name, std::vector<std::string> command, bool lastWeek) {
  benchmark::RegisterBenchmark(name, [command, lastWeek](benchmark::State& s) { Read(s, command, lastWeek); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string serial = "SYN00000999947";  // a unit of the last week, tested twice (run 999967 is its retest)
  const std::int64_t lastDay = kLineStart + kTwoYearsMs - 24LL * 3600 * 1000;
  Register("yield --by day (whole line)", {"yield", "--by", "day"}, false);
  Register("yield --by station (whole line)", {"yield", "--by", "station"}, false);
  Register("list (one day of the line)", {"list", "--since", UtcText(lastDay), "--until", UtcText(lastDay + 86400000)},
           false);
  Register("history SERIAL (whole line)", {"history", serial}, false);
  Register("yield --by day (last week)", {"yield", "--by", "day"}, true);
  Register("yield --by station (last week)", {"yield", "--by", "station"}, true);
  Register("list (last week)", {"list"}, true);
  Register("history SERIAL (last week)", {"history", serial}, true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
