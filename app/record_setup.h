#pragma once
// The production record at start: the Recorder made from the settings, and what hbcal --check
// says about the record.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "record/config.h"
#include "record/recorder.h"
#include "record/server_check.h"
#include "record/store.h"

// The Recorder for these settings; null when recording is off. When a records server is set,
// this is where the uploader starts beside it.
std::unique_ptr<record::Recorder> StartRecording(const record::Settings& settings);

// "3 h 12 min", "45 s", "2 d 4 h": an age for people.
std::string FormatAge(std::int64_t ms);

// What hbcal --check finds about the bench beside the record file's status.
struct RecordFindings {
  std::string timeZone;        // as the events record it
  std::string whyNotWritable;  // empty: this user may write the record
  std::string serverSecurity;  // how the records server is reached, when one is set
  std::string serverReached;   // whether it answered and what the role may do there
};
// Looks at the bench and, when a server is set, asks it (bounded by the connection's time-outs).
RecordFindings FindRecordFacts(const record::Settings& settings);
// The line --check prints about the server's answer.
std::string ServerReachedText(const record::ServerCheck& check);

// The record's lines of hbcal --check: where the record is, whether this user may write it, the
// bench's time zone, how many events wait for upload and the age of the oldest, how the server
// is reached and the last upload error with its age (nowMs: the time now, UTC milliseconds).
void ReportRecord(const record::Settings& settings, const record::StoreStatus& status, const RecordFindings& findings,
                  std::int64_t nowMs, std::ostream& out);
