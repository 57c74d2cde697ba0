#pragma once
// The records server's schema: the events of every bench of a line in hbcal.events, one row of
// facts per run in hbcal.runs, the events it refused in hbcal.set_aside, which role is which
// bench in hbcal.bench_roles, and the schema's
// version in hbcal.schema_version. Created or upgraded step by step, in one transaction under a
// lock, so that running it again or from two places at once changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace record {

class PgConnection;

constexpr int kServerSchemaVersion = 7;
// The first version whose runs keep their unit's place: unit_first (the unit's first tested run,
// by start, then run id) and unit_passed (a tested run of the unit passed), null for an untested
// run and a run with no serial.
constexpr int kUnitsPlacedSchema = 6;
// The first version that keeps a yield's sums by bench, time zone and local day (hbcal.day_yields):
// a whole line's yield is then a sum over some 15,000 rows, not over every run.
constexpr int kDaySumsSchema = 7;
// The moments whose calendar day the server gives (years 1 to 9999, UTC ms); a run started outside
// them has no day and no day's sums.
constexpr std::int64_t kDaySumsFirstMs = -62135596800000;
constexpr std::int64_t kDaySumsLastMs = 253402300799999;
// The oldest server schema the uploader can send to: the one with the chain column.
constexpr int kUploadSchemaVersion = 3;

struct ServerSchemaResult {
  bool ok = false;
  int from_version = 0;  // 0: there was none
  int to_version = 0;
  std::string error;
};

// Brings the schema up to `target` (the newest by default; older ones for upgrade tests). Said
// when it fails for want of rights: the database's owner must run it.
ServerSchemaResult InitServerSchema(PgConnection& conn, int target = kServerSchemaVersion);

// Each tested run of a unit with its place as its unit's runs give it: (run_id, first, passed).
std::string UnitPlacesSql();
// The first run (run_id) whose unit_first or unit_passed is not what UnitPlacesSql gives, if any.
std::string UnitPlacesDifferSql();
// The first day's sums (station, time zone, day) that are not what the runs give, if any: their
// counts differ, or the runs of the day started outside its first_ms..last_ms.
std::string DaySumsDifferSql();

// The version the server's schema is at: 0 when there is none, -1 on an error.
int ServerSchemaVersion(PgConnection& conn, std::string* error);

inline constexpr std::string_view kDefaultReaderRole = "hbcal_reader";
inline constexpr std::string_view kBenchRolePrefix = "hbcal_bench_";

// A bench's login: it may insert the events of its station and read them, nothing else.
struct BenchRole {
  std::string station;
  std::string role;
  bool named = false;  // given with the station, not made from it
};

// The role made from a station's name: hbcal_bench_ and the station's letters, digits and
// underscores, lowercased ("Line2-Bench4" -> "hbcal_bench_line2bench4").
std::string BenchRoleName(std::string_view station);

// "STATION" or "STATION=ROLE" (split at the last "=").
BenchRole ParseBenchRole(std::string_view text);

// What is wrong with the roles init-server would make; empty when they may be made. A role name
// is 1 to 63 lowercase letters, digits and underscores, not starting with a digit or "pg_"; two
// stations share a role only when both name it; the reader is no bench.
std::string CheckServerRoles(std::string_view reader, const std::vector<BenchRole>& benches);

// The SQL that makes the reader (SELECT only) and each bench's role (its own station's events,
// inserted and read, under row-level security), for the current database. It may be run again:
// roles are made only when missing.
std::string ServerGrants(PgConnection& conn, std::string_view reader, const std::vector<BenchRole>& benches);

// Runs ServerGrants' SQL in one transaction; false with the reason (and who may run it) in *error.
bool ApplyServerGrants(PgConnection& conn, const std::string& sql, std::string* error);

}  // namespace record
