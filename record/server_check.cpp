#include "record/server_check.h"

#include <cstdlib>
#include <string_view>

#include "record/pg_connection.h"

namespace record {

ServerCheck CheckServer(const std::string& url) {
  ServerCheck check;
  auto conn = PgConnection::Connect(url, &check.error);
  if (!conn) return check;
  check.reached = true;
  conn->SetQueryLimit(kServerCheckLimit);
  // By the catalog, so that a schema or table that is missing, or that the role may not see,
  // answers "no" instead of failing the question.
  PgResult r = conn->Query(
      "SELECT current_user, coalesce((SELECT has_schema_privilege(n.oid, 'USAGE') AND"
      " has_table_privilege(c.oid, 'INSERT') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = 'hbcal' AND c.relname = 'events'), false),"
      " (SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'hbcal'"
      " AND c.relname = 'schema_version') IS NOT NULL",
      {}, &check.error);
  if (!r) return check;
  check.role = PQgetvalue(r.get(), 0, 0);
  check.may_insert = std::string_view(PQgetvalue(r.get(), 0, 1)) == "t";
  if (std::string_view(PQgetvalue(r.get(), 0, 2)) != "t") {
    check.schema_version = 0;
    return check;
  }
  PgResult v = conn->Query("SELECT coalesce(max(version), 0) FROM hbcal.schema_version", {}, &check.error);
  if (v) check.schema_version = std::atoi(PQgetvalue(v.get(), 0, 0));
  return check;
}

}  // namespace record
