// The configuration file's lines, the command line's record options, and which layer wins.
#include <gtest/gtest.h>

#include <fstream>

#include "record/bench_identity.h"
#include "record/config.h"
#include "tests/support/scratch_files.h"

namespace {

// One configuration text with the values and the problems it must give. In expected, nullopt means
// the key was not set at all, while "" means it was set to nothing; the two compare as different.
struct LineRow {
  const char* name;
  std::string text;
  record::ConfigValues expected;
  std::vector<std::string> problems;
};

class ConfigLines : public ::testing::TestWithParam<LineRow> {};

// ParseConfig reports a bad line as a message and leaves the value unset, so each row checks both
// sides: what was taken and what was told. The comparison of problems is exact, in text and in
// order.
TEST_P(ConfigLines, ValuesAndProblems) {
  record::ConfigValues values;
  std::vector<std::string> problems;
  // No file of this name is read: the text is passed in, and "f.conf" is the label that goes
  // before the line number in a message.
  record::ParseConfig(GetParam().text, "f.conf", values, problems);
  EXPECT_EQ(values.station, GetParam().expected.station);
  EXPECT_EQ(values.operatorName, GetParam().expected.operatorName);
  EXPECT_EQ(values.records, GetParam().expected.records);
  EXPECT_EQ(values.recordsServer, GetParam().expected.recordsServer);
  EXPECT_EQ(problems, GetParam().problems);
}

using Opt = std::optional<std::string>;
// Arguments go by position, so a row that sets a later value passes nullopt for those before it,
// as in Vals(std::nullopt, "x") for an operator alone.
record::ConfigValues Vals(Opt station = std::nullopt, Opt operatorName = std::nullopt, Opt records = std::nullopt,
                          Opt server = std::nullopt) {
  record::ConfigValues v;
  v.station = std::move(station);
  v.operatorName = std::move(operatorName);
  v.records = std::move(records);
  v.recordsServer = std::move(server);
  return v;
}
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLines,
    ::testing::Values(
        LineRow{"Empty", "", Vals(), {}},
        LineRow{"AllKeys",
                "station = line2-bench4\noperator=jnovak\nrecords = /var/lib/hbcal/r.sqlite\n"
                "records-server = postgresql://db.example/hbcal?sslmode=verify-full\n",
                Vals("line2-bench4", "jnovak", "/var/lib/hbcal/r.sqlite",
                     "postgresql://db.example/hbcal?sslmode=verify-full"),
                {}},
        LineRow{"CommentsBlanksAndCrLf", "# a comment\n\n   # indented\r\n\tstation\t=  b 1 \r\n", Vals("b 1"), {}},
        LineRow{"HashInsideAValue", "station = bench#2", Vals("bench#2"), {}},
        LineRow{"LaterWins", "station = a\nstation = b", Vals("b"), {}},
        LineRow{"EmptyValueMeansDefault", "station = a\nstation =", Vals(""), {}},
        LineRow{"NoLastNewline", "operator = x", Vals(std::nullopt, "x"), {}},
        LineRow{"UnknownKey", "colour = red\nstation = a", Vals("a"), {"f.conf:1: unknown key \"colour\"; ignored"}},
        LineRow{"NoEquals", "\nstation a", Vals(), {"f.conf:2: not \"key = value\"; ignored"}},
        LineRow{"RelativeRecords",
                "records = r.sqlite",
                Vals(),
                {"f.conf:1: records is not an absolute path (nor starts with ~/); ignored"}},
        LineRow{"HomeRecords", "records = ~/r.sqlite", Vals(std::nullopt, std::nullopt, "~/r.sqlite"), {}},
        LineRow{"ServerWithPassword",
                "records-server = postgresql://u:secret@db/hbcal",
                Vals(),
                {"f.conf:1: records-server holds a password: keep it in ~/.pgpass or a service file "
                 "(pg_service.conf), never in the URL; ignored"}},
        LineRow{"ServerPasswordParameter",
                "records-server = postgresql://db/hbcal?sslmode=require&password=x",
                Vals(),
                {"f.conf:1: records-server holds a password: keep it in ~/.pgpass or a service file "
                 "(pg_service.conf), never in the URL; ignored"}},
        LineRow{"ServerNotPostgres",
                "records-server = mysql://db",
                Vals(),
                {"f.conf:1: records-server is not a postgresql:// URL; ignored"}},
        LineRow{"ControlCharacter",
                std::string("station = a\x01 b"),
                Vals(),
                {"f.conf:1: station has a control character or is not UTF-8; ignored"}},
        LineRow{"InvalidUtf8",
                "operator = \xc3\x28",
                Vals(),
                {"f.conf:1: operator has a control character or is not UTF-8; ignored"}},
        LineRow{"Utf8Name", "operator = Ji\xc5\x99\xc3\xad", Vals(std::nullopt, "Ji\xc5\x99\xc3\xad"), {}},
        LineRow{"TooLong",
                "station = " + std::string(129, 's'),
                Vals(),
                {"f.conf:1: station is longer than 128 bytes; ignored"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty password after the colon still counts, and the parameter's name matches in either case.
// The colon in u@h:5432 comes after the @ and so belongs to the port. A parameter is judged by its
// whole name: passfile is allowed, and so is a value that merely contains the word.
TEST(UrlHasPassword, UserInfoAndParameters) {
  EXPECT_TRUE(record::UrlHasPassword("postgresql://u:p@h/db"));
  EXPECT_TRUE(record::UrlHasPassword("postgres://u:@h/db"));
  EXPECT_TRUE(record::UrlHasPassword("postgresql://h/db?PASSWORD=x"));
  EXPECT_FALSE(record::UrlHasPassword("postgresql://u@h:5432/db"));
  EXPECT_FALSE(record::UrlHasPassword("postgresql://h/db?passfile=/x"));
  EXPECT_FALSE(record::UrlHasPassword("postgresql://h/db?application_name=mypassword"));
}

// A command line, and what must be left of it. The error is empty for a row that must succeed;
// rest is then the arguments that remain for others to read, in their old order.
struct OptionRow {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> rest;
  std::string error;
  record::ConfigValues values;
  bool noRecords;
};
class RecordOptions : public ::testing::TestWithParam<OptionRow> {};

// TakeRecordOptions works on the vector it is given: it removes the options it knows together with
// their values, fills out, and returns an error text or "". A copy of the row's arguments is
// needed because the parameter is const.
TEST_P(RecordOptions, TakenOutOfTheArguments) {
  std::vector<std::string> args = GetParam().args;
  record::RecordOptions out;
  EXPECT_EQ(record::TakeRecordOptions(args, out), GetParam().error);
  // After an error neither the remaining arguments nor the values are checked, so rows that fail
  // leave those fields empty, and nothing here may be read as a promise about them.
  if (!GetParam().error.empty()) return;
  EXPECT_EQ(args, GetParam().rest);
  EXPECT_EQ(out.values.station, GetParam().values.station);
  EXPECT_EQ(out.values.operatorName, GetParam().values.operatorName);
  EXPECT_EQ(out.values.records, GetParam().values.records);
  EXPECT_EQ(out.values.recordsServer, GetParam().values.recordsServer);
  EXPECT_EQ(out.noRecords, GetParam().noRecords);
}

// Both spellings are covered, "--station s" and "--records=/r". Arguments that are not record
// options, such as -platform offscreen, must come through untouched. The password row has the same
// wording as the file's message, but without "; ignored": a bad line in a file is skipped, whereas
// here the text comes back as an error.
INSTANTIATE_TEST_SUITE_P(
    Options, RecordOptions,
    ::testing::Values(
        OptionRow{"None", {"--check"}, {"--check"}, "", Vals(), false},
        OptionRow{"Separate", {"--station", "s", "--check", "--operator", "o"}, {"--check"}, "", Vals("s", "o"), false},
        OptionRow{"Joined",
                  {"--records=/r", "--records-server=postgresql://h/d"},
                  {},
                  "",
                  Vals(std::nullopt, std::nullopt, "/r", "postgresql://h/d"),
                  false},
        OptionRow{
            "NoRecords", {"-platform", "offscreen", "--no-records"}, {"-platform", "offscreen"}, "", Vals(), true},
        OptionRow{"MissingValue", {"--station"}, {}, "--station needs a value", Vals(), false},
        OptionRow{"Password",
                  {"--records-server", "postgresql://u:p@h/d"},
                  {},
                  "--records-server holds a password: keep it in ~/.pgpass or a service file (pg_service.conf), "
                  "never in the URL",
                  Vals(),
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The steps build on each other: first no file exists, then both do, then the user's directory
// moves. env and options are carried along, so a change to an early step alters what the later
// ones see.
TEST(LoadSettings, DefaultsThenTheBenchFileThenTheUsersThenTheCommandLine) {
  TempDir dir;
  record::ConfigEnvironment env;
  env.home = dir.Path();
  env.hostName = "host";
  env.loginName = "login";
  env.systemFile = dir.Path() + "/etc.conf";
  // Neither file has been written yet, so this shows the bare defaults: the host and login names,
  // and a record path under the home directory.
  record::Settings none = record::LoadSettings({}, env);
  EXPECT_TRUE(none.enabled);
  EXPECT_EQ(none.station, "host");
  EXPECT_EQ(none.operatorName, "login");
  EXPECT_EQ(none.records, dir.Path() + "/.local/state/hbcal/records.sqlite");
  EXPECT_EQ(none.recordsServer, "");
  EXPECT_TRUE(none.files.empty());

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before LoadSettings reads it. "bogus" is the fourth line, hence the ":4:" in the problem
  // expected below.
  std::ofstream(env.systemFile) << "station = bench\noperator = shift\nrecords = /srv/r.sqlite\nbogus\n";
  std::filesystem::create_directories(dir.Path() + "/.config/hbcal");
  // Each line meets the bench's file differently: operator is overridden here and again by the
  // command line, records replaces the bench's path, and the empty station falls back to the
  // default "host" rather than to "bench".
  std::ofstream(dir.Path() + "/.config/hbcal/hbcal.conf") << "operator = me\nrecords = ~/mine.sqlite\nstation =\n";
  record::RecordOptions options;
  options.values.operatorName = "cli";
  const record::Settings s = record::LoadSettings(options, env);
  EXPECT_EQ(s.station, "host") << "the user's empty value undoes the bench's";
  EXPECT_EQ(s.operatorName, "cli");
  // The ~ stands for env.home, not for the home of the account running the test.
  EXPECT_EQ(s.records, dir.Path() + "/mine.sqlite");
  EXPECT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.problems, std::vector<std::string>{env.systemFile + ":4: not \"key = value\"; ignored"});

  // Nothing is created under xdg, so the user's file drops out and the bench's records path shows
  // again. The state directory does not matter here, as it would serve the default path and a path
  // is configured.
  env.xdgConfigHome = dir.Path() + "/xdg";
  env.xdgStateHome = dir.Path() + "/state";
  options.noRecords = true;
  const record::Settings x = record::LoadSettings(options, env);
  // Switching records off leaves the path worked out all the same, as the next check shows.
  EXPECT_FALSE(x.enabled);
  EXPECT_EQ(x.records, "/srv/r.sqlite") << "the user's file is now under XDG_CONFIG_HOME, and missing";
}

// A leading colon and everything up to zoneinfo/ are dropped, and for a link a posix/ prefix as
// well. A rule such as CET-1CEST names no zone and gives "", as does a link that leads outside
// zoneinfo.
TEST(BenchTimeZone, FromTzAndLinks) {
  EXPECT_EQ(record::ZoneFromTz(":Europe/Prague"), "Europe/Prague");
  EXPECT_EQ(record::ZoneFromTz("America/New_York"), "America/New_York");
  EXPECT_EQ(record::ZoneFromTz("/usr/share/zoneinfo/Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(record::ZoneFromTz("CET-1CEST,M3.5.0,M10.5.0/3"), "");
  EXPECT_EQ(record::ZoneFromLink("../usr/share/zoneinfo/posix/Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(record::ZoneFromLink("/etc/other"), "");
}

// /etc/localtime as a link, as a copy of a zone's file, as a file that is no zone's, or missing.
TEST(BenchTimeZone, FromTheSystemsLocaltimeLinkOrCopy) {
  TempDir dir;
  const std::string zoneinfo = dir.Path() + "/zoneinfo";
  // The contents are short made-up texts, enough for a comparison by bytes. Prague is there twice,
  // plain and under posix/, so that a copy of it has two matches and the plain name must be the
  // one returned.
  for (const auto& [zone, bytes] : {std::pair{"Europe/Prague", "TZif prague"},
                                    {"Europe/Vienna", "TZif vienna"},
                                    {"posix/Europe/Prague", "TZif prague"},
                                    {"Asia/Tokyo", "TZif tokyo"}}) {
    std::filesystem::create_directories(std::filesystem::path(zoneinfo + "/" + zone).parent_path());
    std::ofstream(zoneinfo + "/" + zone) << bytes;
  }
  // A third match for Prague's bytes, this time a link, which the search must not report.
  std::filesystem::create_symlink(zoneinfo + "/Europe/Prague", zoneinfo + "/Europe/Bratislava");
  const std::string localtime = dir.Path() + "/localtime";
  const std::string timezone = dir.Path() + "/timezone";
  std::ofstream(timezone) << "America/Chicago\n";
  // The null first source stands for TZ not being set; the others are paths in the scratch
  // directory, so the machine's own zone has no influence.
  record::ZoneSources where{nullptr, localtime, zoneinfo, timezone};

  EXPECT_EQ(record::BenchTimeZone(where), "America/Chicago") << "no /etc/localtime: /etc/timezone";
  std::filesystem::remove(timezone);
  EXPECT_EQ(record::BenchTimeZone(where), "UTC") << "neither: the C library's UTC";
  std::filesystem::create_symlink(zoneinfo + "/Asia/Tokyo", localtime);
  EXPECT_EQ(record::BenchTimeZone(where), "Asia/Tokyo");
  // This removes the link and not Tokyo's file. It has to go first, because copy_file fails when
  // its target exists.
  std::filesystem::remove(localtime);
  std::filesystem::copy_file(zoneinfo + "/Europe/Prague", localtime);
  EXPECT_EQ(record::BenchTimeZone(where), "Europe/Prague") << "a copy is found by its bytes, links passed over";
  std::ofstream(localtime, std::ios::trunc) << "TZif of nowhere";
  EXPECT_EQ(record::BenchTimeZone(where), record::kUnknownZone) << "never UTC when it is not";
  where.tz = ":Europe/Vienna";
  EXPECT_EQ(record::BenchTimeZone(where), "Europe/Vienna");
}

// The host and login names become the station and operator only as configured values could.
TEST(LoadSettings, TheSystemsNamesAreCheckedAsConfiguredOnesAre) {
  struct Case {
    std::string host;
    std::string station;
    bool told;
  };
  const Case cases[] = {
      {"bench-4", "bench-4", false},
      {"bench\x1b[31m", "bench?[31m", true},
      {"b\xff\xfe", "b??", true},
      {"\xc5\xa1roub", "\xc5\xa1roub", false},  // UTF-8 stays
      {std::string(200, 'h'), std::string(128, 'h'), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station);
    record::ConfigEnvironment env;
    env.home = dir.Path();
    // This path is not created, so no configured value hides the system's names.
    env.systemFile = dir.Path() + "/none.conf";
    env.hostName = c.host;
    env.loginName = c.host;
    const record::Settings s = record::LoadSettings({}, env);
    EXPECT_EQ(s.station, c.station);
    EXPECT_EQ(s.operatorName, c.station);
    // An empty answer from CheckValue means the value is acceptable, so the altered name must
    // itself pass the rule.
    EXPECT_TRUE(record::CheckValue("station", s.station).empty());
    // The same name serves as host and as login, and each is reported by itself: two problems or
    // none.
    EXPECT_EQ(s.problems.size(), c.told ? 2u : 0u);
  }
}

}  // namespace
