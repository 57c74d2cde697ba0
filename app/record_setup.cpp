/*
 * Starts the production record for a run and describes its state for the check report.
 * StartRecording builds the Recorder and, when a server is set, ties an uploader to it through
 * hooks. For the report, FindRecordFacts gathers what has to be asked of the bench and the server,
 * and ReportRecord turns those findings, the settings and the store's status into text without
 * asking anything itself.
 */
#include "app/record_setup.h"

#include <atomic>

#include "record/bench_identity.h"
#include "record/pg_connection.h"
#include "record/uploader.h"

std::unique_ptr<record::Recorder> StartRecording(const record::Settings& settings) {
  if (!settings.enabled) return nullptr;
  record::RecorderOptions options;
  options.path = settings.records;
  options.station = settings.station;
  options.operatorName = settings.operatorName;
  if (settings.recordsServer.empty()) return std::make_unique<record::Recorder>(std::move(options));
  // The uploader lives as long as the Recorder's hook that wakes it after each commit. It is
  // stopped first when the Recorder ends, so that the last events never wait for its lock; what
  // it had not sent yet goes at the next start. What it has to tell (events the server refused)
  // goes to the window as the Recorder's own problems do; it starts once the Recorder is there.
  auto told = std::make_shared<std::atomic<record::Recorder*>>(nullptr);
  record::UploaderOptions upload;
  upload.store_path = settings.records;
  upload.server_url = settings.recordsServer;
  // The hook is needed before the Recorder exists, so it captures the shared pointer slot and
  // looks into it at each call. While the slot is null, a problem text is dropped.
  upload.problem = [told](const std::string& text) {
    if (record::Recorder* recorder = told->load()) recorder->TellProblem("upload", text);
  };
  auto uploader = std::make_shared<record::Uploader>(std::move(upload));
  // Both hooks share ownership of the uploader, which keeps it alive after this function returns.
  // They must be set before options is moved into the Recorder.
  options.committed = [uploader] { uploader->Wake(); };
  options.beforeLastWrite = [uploader] { uploader->Stop(); };
  auto recorder = std::make_unique<record::Recorder>(std::move(options));
  // Stored before Start, so that the uploader's first problem already finds the Recorder. The slot
  // is not set back to null later, so the uploader has to be stopped while the Recorder still
  // exists.
  told->store(recorder.get());
  uploader->Start();
  return recorder;
}

std::string FormatAge(std::int64_t ms) {
  constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
  // A time stamp later than now, as after the clock was set back, counts as age 0.
  if (ms < 0) ms = 0;
  if (ms < kMinute) return std::to_string(ms / kSecond) + " s";
  if (ms < kHour) return std::to_string(ms / kMinute) + " min";
  // Parts are cut off, not rounded. 11,520,000 ms is 3 whole hours with 720,000 ms left, which
  // gives "3 h 12 min".
  if (ms < kDay) return std::to_string(ms / kHour) + " h " + std::to_string(ms % kHour / kMinute) + " min";
  return std::to_string(ms / kDay) + " d " + std::to_string(ms % kDay / kHour) + " h";
}

RecordFindings FindRecordFacts(const record::Settings& settings) {
  RecordFindings found;
  found.timeZone = record::BenchTimeZone();
  found.whyNotWritable = record::WhyNotWritable(settings.records);
  if (!settings.recordsServer.empty()) {
    const record::ServerConnection plan =
        record::PlanServerConnection(settings.recordsServer, record::SystemPgEnvironment());
    // This field carries either the connection mode or the reason why no connection can be
    // planned. In the second case the server is not asked, serverReached stays empty and the
    // report leaves out its line.
    found.serverSecurity = plan.problem.empty() ? plan.mode : plan.problem;
    if (plan.problem.empty()) found.serverReached = ServerReachedText(record::CheckServer(settings.recordsServer));
  }
  return found;
}

// The tests go from the most basic to the most specific, and the first that fails is the one told:
// without a schema, the missing right to insert is not mentioned.
std::string ServerReachedText(const record::ServerCheck& c) {
  if (!c.reached) return "NOT REACHED: " + c.error;
  const std::string as = "reached as " + c.role;
  if (c.schema_version <= 0) return as + ", but it has no hbcal schema: run hbcal-records init-server there";
  if (!c.may_insert) return as + ", which may NOT insert events: map it to this station with init-server --bench";
  return as + ", which may insert events";
}

namespace {
void ReportZone(const std::string& zone, std::ostream& out) {
  if (zone != record::kUnknownZone) {
    out << "  time zone " << zone << " (days are cut in it)\n";
    return;
  }
  out << "  time zone unknown: /etc/localtime is neither a link into /usr/share/zoneinfo nor a copy of a zone\n"
         "    there; events record \"unknown\" and their days are cut in UTC. Set TZ=Region/City for hbcal\n"
         "    or make /etc/localtime a link (timedatectl set-timezone Region/City)\n";
}
}  // namespace

void ReportRecord(const record::Settings& s, const record::StoreStatus& st, const RecordFindings& found,
                  std::int64_t nowMs, std::ostream& out) {
  out << "\nProduction record:\n";
  if (!s.enabled) {
    out << "  off (--no-records): nothing is recorded\n";
    return;
  }
  out << "  station " << s.station << ", operator " << s.operatorName << "\n";
  ReportZone(found.timeZone, out);
  out << "  file " << s.records << ": ";
  if (!st.exists) {
    out << "not made yet (the first unit connected makes it)\n";
  } else if (!st.error.empty()) {
    out << "cannot be read: " << st.error << "\n";
  } else {
    out << st.events << " events\n";
  }
  // Told whatever the file's state is, since a record that can be read, or is not made yet, may
  // still be closed to this user's writes.
  if (!found.whyNotWritable.empty()) {
    out << "  NOT WRITABLE: " << found.whyNotWritable
        << "; a record shared by the operators of a bench needs them in the group of its directory\n";
  }
  out << "  server: " << (s.recordsServer.empty() ? "none (events stay on this bench)" : s.recordsServer) << "\n";
  if (!s.recordsServer.empty() && !found.serverSecurity.empty()) {
    out << "  connection: " << found.serverSecurity << "\n";
  }
  if (!s.recordsServer.empty() && !found.serverReached.empty()) out << "  server " << found.serverReached << "\n";
  // The counts mean something only when the file exists and was read without an error; otherwise
  // neither branch prints them.
  if (st.exists && st.error.empty() && !s.recordsServer.empty()) {
    out << "  waiting for upload: " << st.pending << " events";
    if (st.pending > 0) out << ", the oldest " << FormatAge(nowMs - st.oldestPendingMs) << " old";
    out << "\n";
    // A time of 0 means that none is known, and an age worked out from it would reach back to
    // 1970.
    if (st.lastUploadMs != 0) out << "  last upload " << FormatAge(nowMs - st.lastUploadMs) << " ago\n";
    if (!st.lastError.empty()) {
      out << "  last upload error";
      if (st.lastErrorMs != 0) out << " (" << FormatAge(nowMs - st.lastErrorMs) << " ago)";
      out << ": " << st.lastError << "\n";
    }
  } else if (st.exists && st.error.empty()) {
    out << "  not uploaded: " << st.pending << " events\n";
  }
  for (const std::string& problem : s.problems) out << "  " << problem << "\n";
}
