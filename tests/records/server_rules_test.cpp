// The rules of the records server's connection and roles, as tables: which addresses are refused,
// how each address is protected, which refusals are an event's own, and the roles init-server
// makes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "record/config.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/uploader.h"

namespace {

// The rows run from plain passwords to addresses that cannot be parsed. An unreadable address,
// such as the one with no_such_option or with a port that is no number, must be reported as
// holding a password too, so that a caller asking only UrlHasPassword still treats it as one that
// may carry a secret.
TEST(ServerAddress, AnOptionThatCarriesASecretIsRefusedHoweverItIsWritten) {
  const std::vector<std::string> refused = {
      "postgresql://u:p@h/db",
      "postgres://u:@h/db",  // an empty password is still a password field
      "postgresql://h/db?password=secret",
      "postgresql://h/db?password=",
      "postgresql://h/db?%70assword=secret",  // percent-escaped "password"
      "postgresql://h/db?pass%77ord=secret",
      "postgresql://h/db?sslpassword=secret",  // the client key's passphrase
      "postgresql://h/db?sslmode=require&sslpassword=x",
      "postgresql://h/db?PASSWORD=x",  // libpq cannot read it: nothing can be ruled out
      "postgresql://h/db?no_such_option=1",
      "postgresql://h:notaport/db?password=x",
  };
  // Three entry points judge the same address: the full check, the yes-or-no question about a
  // password, and the check of the records-server setting. They must agree on every row here, or
  // an address refused in one place would pass in another.
  for (const auto& url : refused) {
    EXPECT_FALSE(record::ServerAddressProblem(url).empty()) << url;
    EXPECT_TRUE(record::UrlHasPassword(url)) << url;
    EXPECT_FALSE(record::CheckValue("records-server", url).empty()) << url;
  }
  // Near misses that must pass: passfile names a file and holds no secret itself, the word
  // password stands in a value and not in a keyword, and the host may be an escaped socket
  // directory, or left out in favour of a service.
  const std::vector<std::string> accepted = {
      "postgresql://u@h:5432/db",
      "postgresql://h/db?passfile=/home/bench/.pgpass",
      "postgresql://h/db?application_name=mypassword",
      "postgresql://records.example.net/hbcal?sslmode=verify-full&sslrootcert=/etc/hbcal/ca.pem",
      "postgresql://%2Fvar%2Frun%2Fpostgresql/hbcal",
      "postgresql:///hbcal?service=line2",
  };
  for (const auto& url : accepted) {
    EXPECT_EQ(record::ServerAddressProblem(url), "") << url;
    EXPECT_FALSE(record::UrlHasPassword(url)) << url;
  }
  // %70 is the letter p, so the keyword has to be decoded before it is compared. The whole text is
  // matched here to show that the escaped form gets the password message and not the one for an
  // unknown option.
  EXPECT_EQ(record::CheckValue("records-server", "postgresql://h/db?%70assword=x"),
            "holds a password: keep it in ~/.pgpass or a service file (pg_service.conf), never in the URL");
  EXPECT_EQ(record::CheckValue("records-server", "postgresql://h/db?sslpassword=x"),
            "holds a secret (sslpassword): keep it in ~/.pgpass or a service file (pg_service.conf), never in the URL");
  // An option libpq does not know gets a message of its own, although UrlHasPassword answers true
  // for it as well. Only a part of the text is matched.
  EXPECT_NE(record::CheckValue("records-server", "postgresql://h/db?bogus=1").find("not an address libpq can read"),
            std::string::npos);
}

// One case for PlanServerConnection: an address and an environment go in, the sslmode parameter
// and its description come out.
struct TlsRow {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  const char* url;
  // Filled by position in the rows: PGHOST, PGHOSTADDR, PGSSLMODE, PGSERVICE. The environment is
  // handed in as a value, so a row can set it without touching the process's own variables.
  record::PgEnvironment env;
  // The word "refused" is a marker and not a mode: it sends the row down the branch that looks
  // only at the problem.
  const char* sslmode;  // the sslmode parameter given to libpq; "" for none
  const char* mode;     // the text for a person; for a refused address, a part of the problem
};

// Gives the first value under the keyword. A missing parameter and an empty one both come back as
// "", which is what the socket rows expect for sslmode.
std::string Param(const record::ServerConnection& plan, const std::string& keyword) {
  for (const auto& [key, value] : plan.params) {
    if (key == keyword) return value;
  }
  return "";
}

class Tls : public ::testing::TestWithParam<TlsRow> {};

TEST_P(Tls, TcpIsVerifiedTlsUnlessAWeakerModeIsWrittenOut) {
  const TlsRow& row = GetParam();
  const record::ServerConnection plan = record::PlanServerConnection(row.url, row.env);
  // A refused row ends here, because the checks further down require an empty problem.
  if (std::string_view(row.sslmode) == "refused") {
    EXPECT_NE(plan.problem.find(row.mode), std::string::npos) << plan.problem;
    return;
  }
  ASSERT_EQ(plan.problem, "");
  // The parameter and the description are compared separately, so a text that promises more than
  // libpq is told to do fails the row.
  EXPECT_EQ(Param(plan, "sslmode"), row.sslmode);
  EXPECT_EQ(plan.mode, row.mode);
}

// The rows keep c_str() pointers into this string and the next, so both must stay unchanged and
// outlive the tests, as constants at namespace scope do.
const std::string kVerified = "TLS, server certificate and name verified (sslmode=verify-full)";
const std::string kUnix = "Unix socket, no TLS needed";

INSTANTIATE_TEST_SUITE_P(
    Rows, Tls,
    ::testing::Values(
        TlsRow{"HostName", "postgresql://records.example.net/hbcal", {}, "verify-full", kVerified.c_str()},
        TlsRow{"Loopback", "postgresql://127.0.0.1:5433/hbcal", {}, "verify-full", kVerified.c_str()},
        TlsRow{"Ipv6", "postgresql://[::1]/hbcal", {}, "verify-full", kVerified.c_str()},
        TlsRow{"DisableWritten",
               "postgresql://db/hbcal?sslmode=disable",
               {},
               "disable",
               "sslmode=disable as written in the address: no encryption"},
        TlsRow{"RequireWritten",
               "postgresql://db/hbcal?sslmode=require",
               {},
               "require",
               "sslmode=require as written in the address: encrypted, but the server is not verified"},
        TlsRow{"VerifyCaWritten",
               "postgresql://db/hbcal?sslmode=verify-ca",
               {},
               "verify-ca",
               "TLS, server certificate verified but not its name (sslmode=verify-ca as written in the address)"},
        TlsRow{"EmptySslmodeIsNotWritten", "postgresql://db/hbcal?sslmode=", {}, "verify-full", kVerified.c_str()},
        TlsRow{"AddressBeatsEnvironment",
               "postgresql://db/hbcal?sslmode=prefer",
               {"", "", "disable", ""},
               "prefer",
               "sslmode=prefer as written in the address: encrypted only when the server offers it, and the server "
               "is not verified"},
        TlsRow{"FromPgsslmode",
               "postgresql://db/hbcal",
               {"", "", "disable", ""},
               "disable",
               "sslmode=disable as set in PGSSLMODE: no encryption"},
        TlsRow{"DefaultSocket", "postgresql:///hbcal", {}, "", kUnix.c_str()},
        TlsRow{"SocketDirectory", "postgresql://%2Fvar%2Frun%2Fpostgresql/hbcal", {}, "", kUnix.c_str()},
        TlsRow{"SocketInQuery", "postgresql:///hbcal?host=/tmp", {}, "", kUnix.c_str()},
        TlsRow{"AbstractSocket", "postgresql:///hbcal?host=@pg", {}, "", kUnix.c_str()},
        TlsRow{"PghostTcp", "postgresql:///hbcal", {"localhost", "", "", ""}, "verify-full", kVerified.c_str()},
        TlsRow{"PghostSocket", "postgresql:///hbcal", {"/var/run/postgresql", "", "", ""}, "", kUnix.c_str()},
        TlsRow{"AddressHostBeatsPghost", "postgresql://%2Ftmp/hbcal", {"db.example", "", "", ""}, "", kUnix.c_str()},
        TlsRow{"Hostaddr", "postgresql:///hbcal?host=/tmp&hostaddr=10.0.0.7", {}, "verify-full", kVerified.c_str()},
        TlsRow{"Pghostaddr", "postgresql:///hbcal", {"", "10.0.0.7", "", ""}, "verify-full", kVerified.c_str()},
        TlsRow{"OneOfSeveralHostsTcp", "postgresql://%2Ftmp,db2/hbcal", {}, "verify-full", kVerified.c_str()},
        TlsRow{"Service",
               "postgresql:///hbcal?service=line2",
               {},
               "verify-full",
               "TLS, server certificate and name verified (sslmode=verify-full) when the service's server is "
               "reached over TCP"},
        TlsRow{"Pgservice",
               "postgresql:///hbcal",
               {"/tmp", "", "", "line2"},
               "verify-full",
               "TLS, server certificate and name verified (sslmode=verify-full) when the service's server is "
               "reached over TCP"},
        TlsRow{"UnknownMode", "postgresql://db/hbcal?sslmode=sometimes", {}, "refused", "not a mode libpq knows"},
        TlsRow{"Password", "postgresql://u:pw@db/hbcal?sslmode=verify-full", {}, "refused", "holds a password"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerConnection, EveryConnectionHasTimeoutsKeepalivesAndAStatementTimeout) {
  const record::ServerConnection plan = record::PlanServerConnection("postgresql://db/hbcal", {});
  using Params = std::map<std::string, std::string>;
  // Host and dbname come from the address, the rest is added. A silent peer is given up after
  // about 30 + 3 * 10 = 60 seconds of keepalives, the same minute that tcp_user_timeout and
  // statement_timeout state in milliseconds. A change to one of these should keep the others in
  // view.
  const Params expected = {{"host", "db"},
                           {"dbname", "hbcal"},
                           {"connect_timeout", "10"},
                           {"keepalives", "1"},
                           {"keepalives_idle", "30"},
                           {"keepalives_interval", "10"},
                           {"keepalives_count", "3"},
                           {"tcp_user_timeout", "60000"},
                           {"options", "-c statement_timeout=60000"},
                           {"sslmode", "verify-full"}};
  // Copying into a map drops a repeated keyword, so this comparison alone would miss one; the size
  // of the list itself shows it.
  EXPECT_EQ(Params(plan.params.begin(), plan.params.end()), expected);
  EXPECT_EQ(plan.params.size(), expected.size());  // each keyword once

  // The address's own values stay; its server options come after ours, so they may override them.
  const record::ServerConnection own =
      record::PlanServerConnection("postgresql://db/hbcal?keepalives_idle=5&options=-c%20search_path%3Dx", {});
  // A plain keyword from the address replaces the default of 30, while options is joined:
  // -c%20search_path%3Dx is decoded and appended after the statement timeout, which stays in
  // place.
  EXPECT_EQ(Param(own, "keepalives_idle"), "5");
  EXPECT_EQ(Param(own, "options"), "-c statement_timeout=60000 -c search_path=x");
}

TEST(RefusedForTheEvent, DataAndConstraintsAreTheEventsConnectionRightsAndLoadAreNot) {
  // The keys are SQLSTATE codes, whose first two characters name a class. The rows expect true in
  // classes 22 (data), 23 (constraints) and 54 (limits), where the event's own content is at
  // fault, and false where another event would fare no better.
  const std::vector<std::pair<const char*, bool>> rows = {
      {"22P02", true},   // invalid input syntax (data that is no JSON, a seq that is no number)
      {"22021", true},   // a byte sequence that is not UTF-8
      {"23505", true},   // unique: another event at the same place in its chain
      {"23000", true},   // the chain check
      {"23514", true},   // check
      {"54000", true},   // a value too large for an index
      {"42501", false},  // rights, row-level security: the bench's role, not the event
      {"57014", false},  // statement timeout
      {"57P01", false},  // the server shuts down
      {"08006", false},  // the connection
      {"40P01", false},  // deadlock
      {"53300", false},  // too many connections
      {"42P01", false},  // no such table: the schema
      {"", false},       // no answer from the server at all
  };
  for (const auto& [state, events] : rows) EXPECT_EQ(record::RefusedForTheEvent(state), events) << state;
}

TEST(ServerRoles, NamesFromStationsAndTheChecksOnThem) {
  // The derived name is a fixed prefix and the station in lowercase. Hyphens, dots, spaces and
  // letters outside ASCII are dropped, underscores stay. Different stations can therefore end at
  // one name, which is why CheckServerRoles looks for clashes.
  EXPECT_EQ(record::BenchRoleName("Line2-Bench4"), "hbcal_bench_line2bench4");
  EXPECT_EQ(record::BenchRoleName("a_b.c d"), "hbcal_bench_a_bcd");
  EXPECT_EQ(record::BenchRoleName("Zkušebna"), "hbcal_bench_zkuebna");

  // The split is at the last equals sign, so a station may contain one: line=2=bench_x gives
  // station line=2 and role bench_x.
  const record::BenchRole named = record::ParseBenchRole("line=2=bench_x");
  EXPECT_EQ(named.station, "line=2");
  EXPECT_EQ(named.role, "bench_x");
  EXPECT_TRUE(named.named);
  // Without an equals sign the whole text is the station, the role is derived from it, and named
  // stays false.
  const record::BenchRole derived = record::ParseBenchRole("B4");
  EXPECT_EQ(derived.station, "B4");
  EXPECT_EQ(derived.role, "hbcal_bench_b4");
  EXPECT_FALSE(derived.named);

  using Benches = std::vector<std::string>;
  // Each row holds the reader's role, the bench texts and a part of the expected problem, empty
  // for none. Two stations may share a role only when both name it: Line-2 derives
  // hbcal_bench_line2, so writing that role out for line2 alone is still a clash. "---" leaves
  // nothing after the prefix, and 64 letters are one more than PostgreSQL keeps in a name.
  const std::vector<std::tuple<const char*, Benches, const char*>> rows = {
      {"hbcal_reader", {"A", "B", "line2-bench4"}, ""},
      {"hbcal_reader", {"A=shared", "Old A=shared"}, ""},  // a renamed station, named so on purpose
      {"hbcal_reader", {"Line-2", "line2"}, "both give role"},
      {"hbcal_reader", {"Line-2", "line2=hbcal_bench_line2"}, "both give role"},
      {"hbcal_reader", {"---"}, "gives no role name"},
      {"hbcal_reader", {"A=Bench"}, "lowercase letters"},
      {"hbcal_reader", {"A=pg_bench"}, "lowercase letters"},
      {"hbcal_reader", {"A=1bench"}, "lowercase letters"},
      {"hbcal_reader", {"A=x\"; DROP ROLE postgres; --"}, "lowercase letters"},
      {"hbcal_reader", {std::string("A=") + std::string(64, 'a')}, "lowercase letters"},
      {"hbcal_reader", {"=role"}, "needs its station"},
      {"reader$", {}, "lowercase letters"},
      {"hbcal_bench_a", {"A"}, "both the reader and a bench"},
  };
  for (const auto& [reader, texts, problem] : rows) {
    std::vector<record::BenchRole> benches;
    // The benches are made by the parser and not by hand, so the named flag that tells a shared
    // role from a clash is set as it is in use.
    for (const auto& text : texts) benches.push_back(record::ParseBenchRole(text));
    const std::string found = record::CheckServerRoles(reader, benches);
    // An empty expectation needs its own comparison: find("") succeeds at position 0 in any text,
    // so the other branch would accept every problem.
    if (std::string_view(problem).empty()) {
      EXPECT_EQ(found, "") << reader << " " << ::testing::PrintToString(texts);
    } else {
      EXPECT_NE(found.find(problem), std::string::npos) << found << " / " << ::testing::PrintToString(texts);
    }
  }
}

}  // namespace
