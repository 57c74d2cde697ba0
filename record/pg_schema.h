#pragma once
// The records server's schema: the events of every bench of a line in hbcal.events, with the
// schema's version in hbcal.schema_version. Created or upgraded step by step, in one transaction
// under a lock, so that running it again or from two places at once changes nothing.
#include <string>
#include <algorithm>
#include <string_view>

namespace record {

class PgConnection;

constexpr int kServerSchemaVersion = 2;

struct ServerSchemaResult {
  bool ok = false;
  int from_version = 0;  // 0: there was none
  int to_version = 0;
  std::string error;
};

// Brings the schema up to `target` (the newest by default; older ones for upgrade tests).
ServerSchemaResult InitServerSchema(PgConnection& conn, int target = kServerSchemaVersion);

// The version the server's schema is at: 0 when there is none, -1 on an error.
int ServerSchemaVersion(PgConnection& conn, std::string* error);

// The SQL that makes `role` a login that may only insert events and read them (for the benches
// and for hbcal-records), for the current database.
std::string ServerGrants(PgConnection& conn, std::string_view role);

}  // namespace record
