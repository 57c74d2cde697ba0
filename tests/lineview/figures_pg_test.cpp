// The line view's figures from the records server: the hand-made line uploaded as a bench uploads
// it, then every figure checked as from the bench's file (line_figures_check.cpp), and every page's
// figures compared with the file's. Skipped unless HBCAL_TEST_PG=required (scripts/test runs these
// under pg_virtualenv).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "lineview/pages.h"
#include "record/pg_connection.h"
#include "record/pg_schema.h"
#include "record/uploader.h"
#include "records/run_queries.h"
#include "tests/lineview/line_view_fixture.h"
#include "tests/support/scratch_files.h"

namespace {

using line_fixture::At;

// A database of its own on the test server with the records schema, holding the line as the
// bench's uploader sent it; the same line in a bench's file beside it. Dropped after the test.
class LineOnServer : public ::testing::Test {
 protected:
  // The order matters: the database and its schema come first, then the bench's file, then the
  // upload from that same file, so both sources hold the same line. A failed assertion or a skip
  // here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    const char* pg = std::getenv("HBCAL_TEST_PG");
    // Any value other than required skips the test; once it is required, a server that cannot be
    // reached is a failure and not a skip.
    if (pg == nullptr || std::string(pg) != "required") {
      GTEST_SKIP() << "no PostgreSQL server for this run: scripts/test runs these tests under pg_virtualenv "
                      "with HBCAL_TEST_PG=required";
    }
    std::string error;
    // This connection stays on the postgres database, because PostgreSQL does not let a session
    // drop the database it is connected to.
    admin_ = record::PgConnection::Connect("postgresql:///postgres?sslmode=disable", &error);
    ASSERT_TRUE(admin_) << "HBCAL_TEST_PG=required, but the server cannot be reached: " << error;
    // The process id keeps test processes running side by side apart, and the counter does so for
    // the tests within one process: process 4321 makes hbcal_line_view_4321_0, then
    // hbcal_line_view_4321_1.
    static std::atomic<int> counter{0};
    db_ = "hbcal_line_view_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(admin_->Exec(("CREATE DATABASE " + db_).c_str(), &error)) << error;
    url_ = "postgresql:///" + db_ + "?sslmode=disable";
    {
      auto conn = record::PgConnection::Connect(url_, &error);
      ASSERT_TRUE(conn) << error;
      const auto schema = record::InitServerSchema(*conn);
      ASSERT_TRUE(schema.ok) << schema.error;
    }
    path_ = dir_.Path() + "/line.sqlite";
    ASSERT_TRUE(line_fixture::WriteLine(path_, line_fixture::Line()));
    record::UploaderOptions options;
    options.store_path = path_;
    options.server_url = url_;
    record::Uploader uploader(options);
    // One pass has to carry the whole line, since nothing uploads again before the figures are
    // compared.
    const auto pass = uploader.UploadPending();
    ASSERT_TRUE(pass.ok) << pass.error;
    file_ = records::OpenLocalRecord(path_, &error);
    ASSERT_TRUE(file_) << error;
    server_ = records::OpenServerRecord(url_, &error);
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    // The server source goes before its database is dropped; FORCE ends sessions that are still
    // connected to it.
    server_.reset();
    std::string error;
    // After a skip there is no admin connection and no name, so nothing is dropped.
    if (admin_ && !db_.empty()) {
      EXPECT_TRUE(admin_->Exec(("DROP DATABASE " + db_ + " WITH (FORCE)").c_str(), &error)) << error;
    }
  }

  std::unique_ptr<record::PgConnection> admin_;
  std::string db_, url_, path_;
  // Members are destroyed in reverse order, so file_, declared below, is released before the
  // directory that holds its database file.
  TempDir dir_;
  std::unique_ptr<records::RecordSource> file_, server_;
};

TEST_F(LineOnServer, EveryViewOfTheHandMadeLineFromTheServer) { line_fixture::ExpectLineFigures(*server_); }

// Each page's figures, as the pages' JSON, from the server and from the file: the same.
TEST_F(LineOnServer, EveryPagesFiguresAreTheFilesFigures) {
  const lineview::LineConfig config = line_fixture::Config();
  // Both sources are rendered with the same frame, which writes times in UTC, so a difference in
  // the JSON comes from the figures.
  const lineview::PageFrame frame{[](std::int64_t ms) { return records::UtcTimeText(ms); }, false, "", "", ""};
  using Figures = std::function<nlohmann::json(records::RecordSource&)>;
  // A failed read is recorded without ending the page, and the callers ignore the result: the JSON
  // is still made from whatever figures were read.
  const auto read = [](bool ok, const std::string& error) {
    EXPECT_TRUE(ok) << error;
    return ok;
  };
  const lineview::PageFilter everything;
  // Each entry reads its figures from the source it is given and returns them as JSON, so the same
  // code runs once on the file and once on the server.
  const std::pair<const char*, Figures> pages[] = {
      {"board",
       [&](records::RecordSource& s) {
         records::DayCutter cutter;
         lineview::Board f;
         std::string error;
         // The clock is fixed at kNow, so the board's shift and day do not move between the two
         // reads.
         read(lineview::ReadBoard(s, config, line_fixture::ClockAt(line_fixture::kNow, cutter), &f, &error), error);
         return lineview::BoardJson(f, frame);
       }},
      {"yield",
       [&](records::RecordSource& s) {
         lineview::YieldFigures f;
         std::string error;
         read(lineview::ReadYield(s, everything, everything.window, &f, &error), error);
         return lineview::YieldJson(f, frame);
       }},
      {"failures",
       [&](records::RecordSource& s) {
         lineview::FailureFigures f;
         std::string error;
         read(lineview::ReadFailures(s, everything, &f, &error), error);
         return lineview::FailuresJson(f);
       }},
      {"calibration",
       [&](records::RecordSource& s) {
         lineview::CalibrationFigures f;
         std::string error;
         read(lineview::ReadCalibration(s, config, everything, std::nullopt, &f, &error), error);
         return lineview::CalibrationJson(f, frame);
       }},
      {"unit",
       [&](records::RecordSource& s) {
         lineview::UnitFigures f;
         std::string error;
         read(lineview::ReadUnit(s, "u1", &f, &error), error);
         return lineview::UnitJson(f, frame);
       }},
      {"failures of the line, not by bench",
       [&](records::RecordSource& s) {
         nlohmann::json rows = nlohmann::json::array();
         std::string error;
         // The query is built for the dialect passed in, so one entry serves both SQLite and
         // PostgreSQL.
         read(s.Select([](records::Dialect d) { return records::FailuresQuery(d, {}, false); },
                       [&](const records::Columns& c) {
                         nlohmann::json row = nlohmann::json::array();
                         // The loop relies on the column numbers from kFailureStation to
                         // kFailureRuns being consecutive; a column numbered outside that range
                         // would not be compared. A null becomes a JSON null, so it does not pass
                         // for an empty text or a zero.
                         for (int i = records::kFailureStation; i <= records::kFailureRuns; ++i) {
                           row.push_back(c.Opt(i) ? nlohmann::json(*c.Opt(i)) : nlohmann::json(nullptr));
                         }
                         rows.push_back(row);
                         return true;
                       },
                       &error),
              error);
         return rows;
       }},
  };
  for (const auto& [name, figures] : pages) {
    SCOPED_TRACE(name);
    // The file's figures are the reference. The size check further down catches the case where
    // both sides agree only because both are empty.
    const nlohmann::json from_file = figures(*file_);
    EXPECT_EQ(figures(*server_), from_file);
    EXPECT_GT(from_file.dump().size(), 40u);  // figures, not an empty shell
  }
  // The benches: the same rows; the server also counts the events it set aside (none).
  std::vector<lineview::BenchRow> from_file, from_server;
  std::string error;
  ASSERT_TRUE(lineview::ReadBenches(*file_, &from_file, &error)) << error;
  ASSERT_TRUE(lineview::ReadBenches(*server_, &from_server, &error)) << error;
  // The sizes must agree before the loop, which uses the file's count to index the server's rows.
  ASSERT_EQ(from_server.size(), from_file.size());
  for (std::size_t i = 0; i < from_file.size(); ++i) {
    EXPECT_EQ(from_server[i].station, from_file[i].station);
    EXPECT_EQ(from_server[i].last_event_ms, from_file[i].last_event_ms);
    EXPECT_EQ(from_server[i].last_serial, from_file[i].last_serial);
    EXPECT_EQ(from_server[i].set_aside, std::optional<std::int64_t>(0));
    // A bench's file has no such count, so the field is empty there, which is different from the
    // server's zero.
    EXPECT_FALSE(from_file[i].set_aside);
  }
}

}  // namespace
