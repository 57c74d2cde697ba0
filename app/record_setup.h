#pragma once
// The production record at start: the Recorder made from the settings, and what hbcal --check
// says about the record.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "record/config.h"
#include "record/recorder.h"
#include "record/store.h"

// The Recorder for these settings; null when recording is off. When a records server is set,
// this is where the uploader starts beside it.
std::unique_ptr<record::Recorder> StartRecording(const record::Settings& settings);

// "3 h 12 min", "45 s", "2 d 4 h": an age for people.
std::string FormatAge(std::int64_t ms);

// The record's lines of hbcal --check: where the record is, how many events wait for upload and
// the age of the oldest (nowMs: the time now, UTC milliseconds).
void ReportRecord(const record::Settings& settings, const record::StoreStatus& status, std::int64_t nowMs,
                  std::ostream& out);
