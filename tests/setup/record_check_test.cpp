// What hbcal --check says about the production record.
#include <gtest/gtest.h>

#include <sstream>

#include "app/record_setup.h"
#include "record/bench_identity.h"

namespace {

// A fixed present in milliseconds, so that the ages in the report come out the same in every run.
constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kMinute = 60000;

// An empty server means that the bench keeps its events to itself.
record::Settings Bench(const std::string& server = "") {
  record::Settings s;
  s.station = "b4";
  s.operatorName = "jn";
  s.records = "/r.sqlite";
  s.recordsServer = server;
  return s;
}

// The findings are, in order, the time zone, why the record cannot be written, the kind of
// connection and the server's answer. An empty one of the last three leaves its line out.
std::string Report(const record::Settings& s, const record::StoreStatus& st,
                   RecordFindings found = {"UTC", "", "", ""}) {
  std::ostringstream out;
  ReportRecord(s, st, found, kNow, out);
  return out.str();
}

TEST(RecordCheck, WhereTheRecordIsAndWhatWaits) {
  record::StoreStatus st;
  st.exists = true;
  st.events = 120;
  st.pending = 7;
  // 125 minutes, to be printed as "2 h 5 min".
  st.oldestPendingMs = kNow - 125 * kMinute;
  st.lastUploadMs = kNow - 3 * kMinute;
  st.lastError = "could not connect to server";
  st.lastErrorMs = kNow - 4 * kMinute;
  EXPECT_EQ(Report(Bench("postgresql://db/hbcal"), st, {"Europe/Prague", "", "TLS, certificate and name verified", ""}),
            "\nProduction record:\n"
            "  station b4, operator jn\n"
            "  time zone Europe/Prague (days are cut in it)\n"
            "  file /r.sqlite: 120 events\n"
            "  server: postgresql://db/hbcal\n"
            "  connection: TLS, certificate and name verified\n"
            "  waiting for upload: 7 events, the oldest 2 h 5 min old\n"
            "  last upload 3 min ago\n"
            "  last upload error (4 min ago): could not connect to server\n");
  // Same store, but no server: the 7 pending events are now "not uploaded", and the lines on the
  // oldest event, the last upload and its error are gone.
  EXPECT_EQ(Report(Bench(), st),
            "\nProduction record:\n"
            "  station b4, operator jn\n"
            "  time zone UTC (days are cut in it)\n"
            "  file /r.sqlite: 120 events\n"
            "  server: none (events stay on this bench)\n"
            "  not uploaded: 7 events\n");
}

TEST(RecordCheck, MissingUnreadableAndOff) {
  // A default status means that the file does not exist, which is normal on a new bench and is not
  // reported as an error.
  EXPECT_NE(Report(Bench(), {}).find("  file /r.sqlite: not made yet (the first unit connected makes it)\n"),
            std::string::npos);
  record::StoreStatus bad;
  // The file is there but cannot be read, which must not look like one that was never made.
  bad.exists = true;
  bad.error = "file is not a database";
  EXPECT_NE(Report(Bench(), bad).find("cannot be read: file is not a database\n"), std::string::npos);
  // Switching the record off cuts the report to one line, even though station and file are still
  // set.
  record::Settings off = Bench();
  off.enabled = false;
  EXPECT_EQ(Report(off, {}), "\nProduction record:\n  off (--no-records): nothing is recorded\n");
}

TEST(RecordCheck, AnUnknownZoneAndARecordThisUserMayNotWriteAreSaid) {
  record::StoreStatus st;
  st.exists = true;
  const std::string report = Report(
      Bench(), st, {record::kUnknownZone, "the directory /var/lib/hbcal may not be written by this user", "", ""});
  EXPECT_NE(report.find("time zone unknown: /etc/localtime is neither"), std::string::npos) << report;
  EXPECT_NE(report.find("NOT WRITABLE: the directory /var/lib/hbcal may not be written"), std::string::npos) << report;
}

// Each stage is a copy of the one before with one more condition met: reached without a schema,
// then schema 4 without the right to insert, then with it. Only the last is a server the bench can
// upload to.
TEST(RecordCheck, WhatTheServerAnswered) {
  record::ServerCheck down;
  down.error = "connection refused";
  record::ServerCheck bare;
  bare.reached = true;
  bare.role = "bench";
  bare.schema_version = 0;
  record::ServerCheck reader = bare;
  reader.schema_version = 4;
  record::ServerCheck bench = reader;
  bench.may_insert = true;
  EXPECT_EQ(ServerReachedText(down), "NOT REACHED: connection refused");
  EXPECT_NE(ServerReachedText(bare).find("no hbcal schema: run hbcal-records init-server"), std::string::npos);
  EXPECT_NE(ServerReachedText(reader).find("may NOT insert events"), std::string::npos);
  EXPECT_EQ(ServerReachedText(bench), "reached as bench, which may insert events");
  record::StoreStatus st;
  st.exists = true;
  // The answer is printed after the word "server", directly below the connection line.
  EXPECT_NE(Report(Bench("postgresql://db/hbcal"), st, {"UTC", "", "TLS", "NOT REACHED: timeout"})
                .find("  connection: TLS\n  server NOT REACHED: timeout\n"),
            std::string::npos);
}

// Rounds down and shows at most two units: 59999 ms is 59 s, and 50 h 30 min becomes 2 d 2 h with
// the minutes dropped. A negative age, as after a clock was set back, counts as 0 s.
TEST(FormatAge, Units) {
  EXPECT_EQ(FormatAge(-5), "0 s");
  EXPECT_EQ(FormatAge(59999), "59 s");
  EXPECT_EQ(FormatAge(61 * 60000), "1 h 1 min");
  EXPECT_EQ(FormatAge((50LL * 60 + 30) * 60000), "2 d 2 h");
}

}  // namespace
