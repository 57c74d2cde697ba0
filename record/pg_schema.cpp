#include "record/pg_schema.h"

#include "record/pg_connection.h"

namespace record {

namespace {

// Any number of our own: init-server runs hold it for their transaction, one after the other.
constexpr const char* kLockKey = "7283410019";

// Step n brings version n-1 to n. Never change a step once released: add one.
constexpr const char* kSteps[kServerSchemaVersion] = {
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
};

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
  if (!conn.Exec("BEGIN", &error)) return result;
  const auto fail = [&] {
    std::string ignored;
    conn.Exec("ROLLBACK", &ignored);
    return result;
  };
  if (!conn.Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kLockKey}, &error)) return fail();
  result.from_version = ServerSchemaVersion(conn, &error);
  if (result.from_version < 0) return fail();
  if (result.from_version > kServerSchemaVersion) {
    error = "the server's schema is version " + std::to_string(result.from_version) +
            ", newer than this program knows (" + std::to_string(kServerSchemaVersion) + ")";
    return fail();
  }
  for (int version = result.from_version + 1; version <= target; ++version) {
    if (!conn.Exec(kSteps[version - 1], &error)) return fail();
  }
  result.to_version = std::max(result.from_version, target);
  if (!conn.Exec("UPDATE hbcal.schema_version SET version = $1::integer", {std::to_string(result.to_version)},
                 &error) ||
      !conn.Exec("COMMIT", &error)) {
    return fail();
  }
  result.ok = true;
  return result;
}

std::string ServerGrants(PgConnection& conn, std::string_view role) {
  const std::string r = conn.Identifier(role);
  const std::string db = conn.Identifier(PQdb(conn.get()));
  return "-- A login for the benches and hbcal-records: it may insert events and read them, nothing else.\n"
         "-- Give it a password with \\password " + std::string(role) +
         " and keep that in each bench's ~/.pgpass (mode 0600).\n"
         "CREATE ROLE " + r + " LOGIN;\n"
         "GRANT CONNECT ON DATABASE " + db + " TO " + r + ";\n"
         "GRANT USAGE ON SCHEMA hbcal TO " + r + ";\n"
         "GRANT SELECT, INSERT ON hbcal.events TO " + r + ";\n"
         "GRANT SELECT ON hbcal.schema_version TO " + r + ";\n";
}

}  // namespace record
