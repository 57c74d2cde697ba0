#pragma once
// Whether a records server can be reached and what the role it is reached as may do there, asked
// in one short session bounded by the connection's own timeouts: kConnectTimeoutSeconds to
// connect, then kServerCheckLimit for each of its two questions. What hbcal-records sync and status
// say before they rely on the server, and what hbcal --check can say.
#include <chrono>
#include <string>

namespace record {

inline constexpr std::chrono::milliseconds kServerCheckLimit{5'000};

struct ServerCheck {
  bool reached = false;     // a session was made
  std::string error;        // why it was not reached, or why the answers below could not be read
  std::string role;         // the role the session runs as (current_user)
  int schema_version = -1;  // the server's schema (0: none yet); -1 when it could not be read
  bool may_insert = false;  // the role may insert into hbcal.events (USAGE on hbcal and INSERT on the table)
};

// url: a postgresql:// address without a password, as CheckValue accepts it.
ServerCheck CheckServer(const std::string& url);

}  // namespace record
