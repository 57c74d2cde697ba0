// The production record's hooks: each is one call into the Recorder with facts taken from the
// dialog's fields. Without a Recorder (recording off, most tests) every hook does nothing, and
// none of them sends, shows or waits for anything; with one, only the close waits, a moment, for
// the last events to be written.
#include "app/recorded_run.h"

#include <chrono>

#include "app/zelvane_dlg.h"
#include "platform/hid/utf8.h"
#include "record/recorder.h"

using platform::hid_internal::FromUtf8;
using platform::hid_internal::ToUtf8;

void CZelvaneDlg::UseRecorder(record::Recorder* recorder) { m_pRecorder = recorder; }

void CZelvaneDlg::ListenForRecordProblems() {
  if (!m_pRecorder) return;
  m_pRecorder->SetProblemListener([this] { PostToDialog([this] { ShowRecordProblems(); }); });
  PostToDialog([this] { ShowRecordProblems(); });  // any that came before the window
}

void CZelvaneDlg::ShowRecordProblems() {
  if (!m_pRecorder) return;
  for (const std::string& text : m_pRecorder->TakeProblems()) {
    MessageBox(FromUtf8(text), kWindowTitle, platform::MB_OK | platform::MB_ICONERROR);
  }
}

void CZelvaneDlg::TellUnwrittenRecord() {
  // Long enough for a write that waits for another writer's lock, short enough for a close.
  constexpr std::chrono::milliseconds kCloseWait{400};
  if (!m_pRecorder || m_pRecorder->WaitWritten(kCloseWait)) return;
  ShowRecordProblems();  // why, if that was not shown yet
  const std::size_t held = m_pRecorder->GetCounts().held;
  MessageBox(FromUtf8(record::UnwrittenAtCloseText(held, m_pRecorder->Path())), kWindowTitle,
             platform::MB_OK | platform::MB_ICONERROR);
}

void CZelvaneDlg::RecordRunBegins() {
  if (!m_pRecorder) return;
  if (m_recordedRun.open) RecordRunEnds(record::EndReason::Unplugged);  // it went without a check seeing it
  m_recordedRun = RecordedRun{};
  m_recordedRun.open = true;
  m_pRecorder->BeginRun();
}

void CZelvaneDlg::RecordPostConnectReads() {
  m_recordedRun.readsSent = true;
  m_recordedRun.reads = 0;
}

void CZelvaneDlg::RecordRead(MemoryReplyKind kind) {
  if (!m_pRecorder || !m_recordedRun.open) return;
  if (kind == MemoryReplyKind::SerialNumber) {
    // The reply has just put the unit's serial number into the box, empty when it holds none.
    const std::wstring text = GetDlgItemText(IDC_SERIAL_EDIT);
    m_recordedRun.serial = text.empty() ? std::nullopt : std::optional<std::string>(ToUtf8(text));
  }
  if (m_recordedRun.TakeRead(kind)) RecordRunStarted();
}

void CZelvaneDlg::RecordOlderRecord(const hbrecord::Positions& asRead) {
  m_recordedRun.olderRecord = record::HandbrakePositions{asRead.rest, asRead.trigger, asRead.end};
  m_recordedRun.awaitReadBack = true;
}

void CZelvaneDlg::RecordRunStarted() {
  record::UnitFacts f;
  f.vendorId = kVendorId;
  f.productId = kProductId;
  f.bootProductId = m_wBootPID;
  f.firmwareVersion = m_nFirmwareVersion;
  f.serial = m_recordedRun.serial;
  f.productionFlags = m_byProductionFlags;
  f.intensitySequential = m_byDevSeqGainCode;
  f.intensityHandbrake = m_byDevHbGainCode;
  f.sequentialUp = m_byDevUpPos;
  f.sequentialDown = m_byDevDownPos;
  f.handbrake = {m_byDevTopRestPos, m_byDevTriggerPos, m_byDevEndPos};
  f.olderRecord = m_recordedRun.olderRecord;
  m_recordedRun.started = true;
  m_pRecorder->RunStarted(f);
}

void CZelvaneDlg::BeginRecordedSave(bool handbrake) {
  if (!m_pRecorder) return;
  record::CalibrationFacts& s = m_recordedRun.save;
  s = {};
  s.handbrake = handbrake;
  s.intensityCode = m_byGainCode;
  s.sequentialUp = m_byUpPos;
  s.sequentialDown = m_byDownPos;
  s.positions = {m_byTopRestPos, m_byTriggerPos, m_byEndPos};
  s.flagsBefore = m_byProductionFlags;
  m_recordedRun.saving = true;
}

void CZelvaneDlg::RecordWrite(int address, std::span<const std::uint8_t> command, std::size_t dataBytes) {
  if (m_recordedRun.saving) m_recordedRun.save.writes.push_back(WriteAsSent(address, command, dataBytes));
}

void CZelvaneDlg::EndRecordedSave() {
  if (!m_pRecorder || !m_recordedRun.saving) return;
  m_recordedRun.saving = false;
  m_recordedRun.save.flagsAfter = m_byProductionFlags | m_byFlagsToAdd;
  m_pRecorder->CalibrationSaved(m_recordedRun.save);
}

void CZelvaneDlg::RecordSerialWritten(const std::wstring& text, std::span<const std::uint8_t> bytes) {
  if (!m_pRecorder) return;
  m_pRecorder->SerialNumberWritten(ToUtf8(text), {bytes.begin(), bytes.end()});
}

void CZelvaneDlg::RecordTestOutcome(capture::TestKind kind, capture::ButtonTestOutcome outcome, int i,
                                    const capture::ButtonTest& t) {
  if (!m_pRecorder) return;
  if (const auto facts = TestFactsFor(kind, outcome, m_nResult, i, t)) m_pRecorder->TestResult(*facts);
}

void CZelvaneDlg::RecordRunEnds(record::EndReason reason) {
  if (!m_pRecorder || !m_recordedRun.open) return;
  if (!m_recordedRun.started) RecordRunStarted();  // with what was read
  m_pRecorder->EndRun(reason);
  m_recordedRun = RecordedRun{};
}
