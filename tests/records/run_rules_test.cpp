// The reader's rules as tables: a run's result, times in and out, days in a zone and wall-clock
// times read in a zone, CSV fields, a chain's end against the server's and the uploader's back-off.
#include <gtest/gtest.h>

#include "record/uploader.h"
#include "records/run_rules.h"

namespace {

using records::RunResult;

TEST(RunRules, ResultsAndGroupsByName) {
  for (RunResult r : {RunResult::kPass, RunResult::kFail, RunResult::kIncomplete, RunResult::kUntested}) {
    EXPECT_EQ(records::ParseRunResult(records::RunResultName(r)), r);
  }
  EXPECT_EQ(records::ParseRunResult("passed"), std::nullopt);
  EXPECT_EQ(records::ParseYieldGroup("station"), records::YieldGroup::kStation);
  EXPECT_EQ(records::ParseYieldGroup("week"), std::nullopt);
}

// The firmware word as the window shows it, and a yield of nothing as no number.
TEST(RunRules, FirmwareAsTheWindowShowsItAndRatiosOfNothing) {
  struct Case {
    std::int64_t word;
    const char* text;
  };
  const Case cases[] = {{0x020C, "2.12"},  {0x0105, "1.05"},    {0x0102, "1.02"},   {0x0000, "0.00"},
                        {0x0A63, "10.99"}, {0xFFFF, "255.255"}, {0x10000, "65536"}, {-1, "-1"}};
  for (const auto& c : cases) EXPECT_EQ(records::FirmwareText(c.word), c.text) << c.word;
  EXPECT_EQ(records::Ratio(1, 4), 0.25);
  EXPECT_EQ(records::Ratio(0, 0), std::nullopt);
}

TEST(RunRules, UtcTimesReadAndWritten) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2026-12-15", 1797292800000},
      {"2026-12-15T14:30", 1797292800000 + (14 * 60 + 30) * 60000LL},
      {"2026-12-15T14:30:05", 1797292800000 + (14 * 60 + 30) * 60000LL + 5000},
      {"2026-12-15T14:30:05.250Z", 1797292800000 + (14 * 60 + 30) * 60000LL + 5250},
      {"2024-02-29", 1709164800000},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-15T24:00", std::nullopt},
      {"2026-12-15 14:30", std::nullopt},
      {"2026-12-15T14:30:05.2", std::nullopt},
      {"15.12.2026", std::nullopt},
      {"", std::nullopt},
      {"2026-12-15x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(records::ParseUtcTime(c.text), c.ms) << c.text;
  EXPECT_EQ(records::UtcTimeText(1797292800000 + 5250), "2026-12-15T00:00:05.250Z");

  // The command line's times: a moment with Z or an offset, else a wall-clock time.
  struct Arg {
    const char* text;
    std::optional<std::int64_t> ms;
    bool wall_clock;
  };
  const std::int64_t at1430 = 1797292800000 + (14 * 60 + 30) * 60000LL;
  const Arg args[] = {
      {"2026-12-15", 1797292800000, true},
      {"2026-12-15T14:30:05.250", at1430 + 5250, true},
      {"2026-12-15Z", 1797292800000, false},
      {"2026-12-15T14:30Z", at1430, false},
      {"2026-12-15T14:30+01:00", at1430 - 3600000, false},
      {"2026-12-15T14:30+0100", at1430 - 3600000, false},
      {"2026-12-15T14:30+01", at1430 - 3600000, false},
      {"2026-12-15T14:30:05.250-05:00", at1430 + 5250 + 5 * 3600000, false},
      {"2026-12-15T14:30+05:45", at1430 - (5 * 60 + 45) * 60000LL, false},
      {"2026-12-15T14:30+1", std::nullopt, false},
      {"2026-12-15T14:30+01:0", std::nullopt, false},
      {"2026-12-15T14:30+24:00", std::nullopt, false},
      {"2026-12-15T14:30+01:60", std::nullopt, false},
      {"2026-12-15T14:30Z+01:00", std::nullopt, false},
      {"2026-12- 5", std::nullopt, false},
      {"+2026-12-15", std::nullopt, false},
  };
  for (const auto& a : args) {
    const auto time = records::ParseTimeArg(a.text);
    ASSERT_EQ(time.has_value(), a.ms.has_value()) << a.text;
    if (!time) continue;
    EXPECT_EQ(time->ms, *a.ms) << a.text;
    EXPECT_EQ(time->wall_clock, a.wall_clock) << a.text;
  }
  EXPECT_EQ(records::UtcTimeText(-1), "1969-12-31T23:59:59.999Z");
}

TEST(RunRules, DaysAreCutInTheStationsZone) {
  struct Case {
    const char* utc;
    const char* zone;
    const char* day;
  };
  const Case cases[] = {
      {"2026-12-14T22:59:59.999", "Europe/Prague", "2026-12-14"},  // UTC+1 in winter
      {"2026-12-14T23:00", "Europe/Prague", "2026-12-15"},
      {"2026-07-14T22:00", "Europe/Prague", "2026-07-15"},  // UTC+2 in summer
      {"2026-07-14T21:59", "Europe/Prague", "2026-07-14"},
      {"2026-12-15T04:59", "America/New_York", "2026-12-14"},
      {"2026-12-15T05:00", "America/New_York", "2026-12-15"},
      {"2026-12-14T13:45", "Pacific/Chatham", "2026-12-15"},  // UTC+13:45 in its summer
      {"2026-12-14T23:59", "UTC", "2026-12-14"},
      {"2026-12-14T23:59", "No/Such_Zone", "2026-12-14"},  // unknown: UTC
      {"2026-12-14T23:59", "", "2026-12-14"},
      {"2026-12-14T23:59", "../../etc/passwd", "2026-12-14"},
      {"2026-12-14T23:59", "EST5EDT,M3.2.0,M11.1.0", "2026-12-14"},  // a rule, not a zone name: UTC
      // The days the clocks change: the day's offset is not the same all day.
      {"2026-03-29T00:59:59", "Europe/Prague", "2026-03-29"},
      {"2026-03-28T22:59:59", "Europe/Prague", "2026-03-28"},
      {"2026-03-28T23:00", "Europe/Prague", "2026-03-29"},
      {"2026-10-24T21:59:59", "Europe/Prague", "2026-10-24"},  // still UTC+2
      {"2026-10-24T22:00", "Europe/Prague", "2026-10-25"},
      {"2026-10-25T22:59:59", "Europe/Prague", "2026-10-25"},  // UTC+1 since 01:00 UTC
      {"2026-10-25T23:00", "Europe/Prague", "2026-10-26"},
      {"0001-01-01", "UTC", "0001-01-01"},
      {"9999-12-31T23:59:59.999", "UTC", "9999-12-31"},
  };
  records::DayCutter days;
  for (int round = 0; round < 2; ++round) {  // what it keeps of one zone must not leak into the next case
    for (const auto& c : cases) {
      EXPECT_EQ(days.LocalDate(*records::ParseUtcTime(c.utc), c.zone), c.day) << c.utc << " " << c.zone;
    }
  }
  EXPECT_EQ(days.LocalDate(records::kFirstDayMs - 1, "UTC"), "?");  // beyond the years a day is written for
  EXPECT_EQ(days.LocalDate(records::kLastDayMs + 1, "UTC"), "?");
}

// --since 2026-12-15 means midnight at each station: the moment a wall-clock time stands for in a
// zone, the inverse of the day cut, with the clocks' changes.
TEST(RunRules, WallClockTimesAreReadInTheStationsZone) {
  struct Case {
    const char* wall;
    const char* zone;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-12-15T00:00", "Europe/Prague", "2026-12-14T23:00"},  // UTC+1 in winter
      {"2026-07-15T00:00", "Europe/Prague", "2026-07-14T22:00"},  // UTC+2 in summer
      {"2026-12-15T00:00:00.250", "Europe/Prague", "2026-12-14T23:00:00.250"},
      {"2026-12-15T00:00", "America/New_York", "2026-12-15T05:00"},
      {"2026-12-15T00:00", "Pacific/Chatham", "2026-12-14T10:15"},  // UTC+13:45
      {"2026-12-15T00:00", "UTC", "2026-12-15T00:00"},
      {"2026-12-15T00:00", "No/Such_Zone", "2026-12-15T00:00"},  // unknown: UTC, as the day cut
      // Clocks set forward skip a wall time: it is read with the offset before the change, as
      // PostgreSQL reads it (02:30 in Prague's skipped hour is 01:30 UTC, 03:30 on the clocks).
      {"2026-03-29T01:59:59", "Europe/Prague", "2026-03-29T00:59:59"},
      {"2026-03-29T02:00", "Europe/Prague", "2026-03-29T01:00"},
      {"2026-03-29T02:30", "Europe/Prague", "2026-03-29T01:30"},
      {"2026-03-29T03:00", "Europe/Prague", "2026-03-29T01:00"},
      {"2026-03-08T02:30", "America/New_York", "2026-03-08T07:30"},
      {"2026-10-04T02:15", "Australia/Lord_Howe", "2026-10-03T15:45"},  // half an hour forward
      // Clocks set back show a wall time twice: it stands for the later moment, after the change.
      {"2026-10-25T01:59:59", "Europe/Prague", "2026-10-24T23:59:59"},
      {"2026-10-25T02:30", "Europe/Prague", "2026-10-25T01:30"},
      {"2026-10-25T03:00", "Europe/Prague", "2026-10-25T02:00"},
      {"2026-11-01T01:30", "America/New_York", "2026-11-01T06:30"},
      {"2026-04-05T01:45", "Australia/Lord_Howe", "2026-04-04T15:15"},
  };
  records::DayCutter zones;
  for (int round = 0; round < 2; ++round) {  // the cached zone must not leak into the next case
    for (const auto& c : cases) {
      const auto wall = records::ParseTimeArg(c.wall);
      ASSERT_TRUE(wall && wall->wall_clock) << c.wall;
      const std::int64_t moment = zones.UtcOfWallTime(wall->ms, c.zone);
      EXPECT_EQ(moment, records::ParseUtcTime(c.utc)) << c.wall << " " << c.zone;
      // The day cut agrees: a midnight is where the zone's day begins.
      const std::string wall_text = c.wall;
      if (std::string(c.zone) != "No/Such_Zone" && wall_text.ends_with("-15T00:00")) {
        EXPECT_EQ(zones.LocalDate(moment, c.zone), wall_text.substr(0, 10)) << c.zone;
        EXPECT_EQ(zones.LocalDate(moment - 1, c.zone), wall_text.substr(0, 8) + "14") << c.zone;
      }
    }
  }
}

// A window holds nothing at any station when it ends where or before it starts; a wall-clock time
// against a moment only when no zone could put them the other way round.
TEST(RunRules, AWindowThatEndsBeforeItStartsIsRefused) {
  struct Case {
    const char* since;
    const char* until;
    bool refused;
  };
  const Case cases[] = {
      {"2026-12-15", "2026-12-16", false},
      {"2026-12-16", "2026-12-15", true},
      {"2026-12-15", "2026-12-15", true},
      {"2026-12-15T10:00Z", "2026-12-15T10:00:00.001Z", false},
      {"2026-12-15T10:00Z", "2026-12-15T10:00Z", true},
      {"2026-12-15T10:00+01:00", "2026-12-15T08:30Z", true},
      {"2026-12-15T10:00+01:00", "2026-12-15T09:30Z", false},
      {"2026-12-15T10:00Z", "2026-12-15", false},  // midnight east of Greenwich may be later
      {"2026-12-17T00:00Z", "2026-12-15", true},
      {"2026-12-15", "2026-12-14T12:00Z", false},  // Dec 15 begins at 10:00 UTC Dec 14 at UTC+14
      {"2026-12-15", "2026-12-13T12:00Z", true},
      {nullptr, "2026-12-15", false},
      {"2026-12-15", nullptr, false},
  };
  for (const auto& c : cases) {
    records::Window w;
    if (c.since) w.since = records::ParseTimeArg(c.since);
    if (c.until) w.until = records::ParseTimeArg(c.until);
    EXPECT_EQ(!records::WindowProblem(w).empty(), c.refused)
        << (c.since ? c.since : "-") << " " << (c.until ? c.until : "-");
  }
}

TEST(RunRules, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const char* text;
    const char* field;
  };
  const Case cases[] = {
      {"", ""},
      {"S1234", "S1234"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"in side", "in side"},
      {"\xc5\xbe\x65lva", "\xc5\xbe\x65lva"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::CsvField(c.text), c.field) << c.text;
}

// A cell that a spreadsheet would run as a formula is kept as text: a ' before it.
TEST(RunRules, RecordTextsInCsvAreNeverFormulas) {
  struct Case {
    const char* text;
    const char* field;
  };
  const Case cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"=1+1", "'=1+1"},
      {"+420 777", "'+420 777"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=a,b", "\"'=a,b\""},
      {"S1234", "S1234"},
      {"a=b", "a=b"},
      {" =1", "\" =1\""},  // a leading blank: quoted, and no formula
      {"", ""},
      {"'=1", "'=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::CsvTextField(c.text), c.field) << c.text;
}

// verify --against-server: what one chain's ends in the file and on the server say.
TEST(RunRules, AChainsEndInTheFileAgainstTheServers) {
  using records::TailFinding;
  struct Case {
    std::int64_t file_seq, server_seq;
    bool same;
    std::vector<TailFinding> findings;
  };
  const Case cases[] = {
      {40, 40, true, {}},
      {40, 30, true, {TailFinding::kPending}},
      {40, 0, true, {TailFinding::kPending}},  // none of it uploaded yet
      {30, 40, true, {TailFinding::kLostTail}},
      {40, 40, false, {TailFinding::kRewritten}},
      {30, 40, false, {TailFinding::kRewritten, TailFinding::kLostTail}},
      {40, 30, false, {TailFinding::kRewritten, TailFinding::kPending}},
      {0, 40, true, {TailFinding::kNotInFile}},
      {0, 0, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::CompareTails(c.file_seq, c.server_seq, c.same), c.findings)
        << c.file_seq << " " << c.server_seq << " " << c.same;
  }
  EXPECT_FALSE(records::IsFault(TailFinding::kPending));
  for (auto f : {TailFinding::kNotInFile, TailFinding::kRewritten, TailFinding::kLostTail}) {
    EXPECT_TRUE(records::IsFault(f)) << records::TailFindingName(f);
  }
}

TEST(RunRules, UploadBacksOffFromOneSecondDoublingToFiveMinutes) {
  using std::chrono::milliseconds;
  const milliseconds first{1000}, max{300000};
  struct Case {
    int failures;
    long long ms;
  };
  const Case cases[] = {{0, 0},      {1, 1000},    {2, 2000},    {3, 4000},     {8, 128000},
                        {9, 256000}, {10, 300000}, {11, 300000}, {1000, 300000}};
  for (const auto& c : cases) {
    EXPECT_EQ(record::UploadBackoff(c.failures, first, max).count(), c.ms) << c.failures;
  }
}

}  // namespace
