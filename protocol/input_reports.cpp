// The 30 ms poll: drains the input ring, decodes live reports into the device state and routes
// memory replies by their tag.
#include "app/zelvane_dlg.h"
#include "protocol/intensity.h"
#include "protocol/memory_reply.h"
#include "protocol/report_layout.h"

using namespace platform;

namespace {
constexpr std::uint8_t kLiveReportId = 1;
constexpr std::uint8_t kMemoryReplyId = 2;
constexpr std::uint32_t kCalibWrittenShowMs = 3000;
constexpr std::uint8_t kButtonDown = 0x80;  // m_abyButton of a pressed button
}  // namespace

void CZelvaneDlg::PollTick() {
  // The timer stays off while the tick works and is set again at the end, so the 30 ms count from
  // the end of one tick, however long it slept or decoded.
  KillTimer(kTimerPoll);
  UpdateCalibWrittenIndicator();

  if (m_ppInRing && m_nInRead.load(std::memory_order_relaxed) != m_nInWrite.load(std::memory_order_acquire)) {
    m_liveChecks.reset();
    bool last = false;
    do {
      const std::int32_t read = m_nInRead.load(std::memory_order_relaxed);
      // True when this is the last report waiting, for example read 5 and write 6. The tick then
      // pauses briefly, decodes that report and stops.
      if ((read + 1) % kInRingSlots == m_nInWrite.load(std::memory_order_acquire)) {
        Sleep(2);
        m_liveChecks.reset();  // read again after the pause
        last = true;           // what arrives during the sleep waits for the next tick
      }
      bool endEarly = false;
      // An empty slot is passed over, but the read index still moves on, so it cannot hold up the
      // ring.
      if (const Slot& slot = m_ppInRing[read]) {
        endEarly = DecodeInputReport({slot.get(), m_hidCaps.InputReportByteLength});
      }
      // The index moves only after decoding, because the span handed to DecodeInputReport points
      // into the slot; the release store keeps those reads ahead of giving the slot back.
      m_nInRead.store((read + 1) % kInRingSlots, std::memory_order_release);
      if (endEarly) {
        DiscardInputReports();
        break;
      }
    } while (!last && m_nInRead.load(std::memory_order_relaxed) != m_nInWrite.load(std::memory_order_acquire));
    m_liveChecks.reset();
    RoomMadeInRing();
  }

  DrawLiveView();
  SetTimer(kTimerPoll, 30);
}

// Reads the dialog's boxes at the first call and keeps the answers in m_liveChecks until someone
// resets it, which spares a round of control queries for each report. Code that changes a box or
// the step has to reset it, or later reports are judged by the old state.
const LiveReportChecks& CZelvaneDlg::LiveChecks() {
  if (!m_liveChecks) {
    m_liveChecks = LiveReportChecks{
        static_cast<int>(SendDlgItemMessage(IDC_CHECK_HANDBRAKE, BM_GETCHECK)),
        static_cast<int>(SendDlgItemMessage(IDC_CHECK_SEQUENTIAL, BM_GETCHECK)),
        IsChecked(IDC_STEP_CALIB_SEQUENTIAL),
        IsChecked(IDC_STEP_CALIB_HANDBRAKE),
        IsChecked(IDC_STEP_TEST_SEQUENTIAL),
        IsChecked(IDC_STEP_TEST_HANDBRAKE),
        IsChecked(IDC_FINE_TUNE),
    };
  }
  return *m_liveChecks;
}

void CZelvaneDlg::UpdateCalibWrittenIndicator() {
  const std::uint32_t now = timeGetTime();
  if (now < m_dwCalibWrittenTime + kCalibWrittenShowMs) {
    // Blinks by the clock: shown for the first 600 ms of each second while the display time runs.
    ShowWindow(IDC_CALIB_WRITTEN, now % 1000 < 600);
  } else {
    ShowWindow(IDC_CALIB_WRITTEN, false);
  }
}

bool CZelvaneDlg::DecodeInputReport(std::span<const std::uint8_t> report) {
  // Both kinds carry fields up to byte 11; a shorter report is skipped rather than read past its
  // end (the connection already refuses units whose reports are that short).
  if (report.size() < static_cast<std::size_t>(kMinReportLength)) return false;
  switch (report[0]) {
    case kMemoryReplyId:
      DecodeMemoryReply(report);
      m_liveChecks.reset();  // a reply's handler may change the step
      return false;
    case kLiveReportId:
      return DecodeLiveReport(report);
    default:
      return false;
  }
}

void CZelvaneDlg::DecodeMemoryReply(std::span<const std::uint8_t> r) {
  const MemoryReplyKind kind = ClassifyMemoryReply(r[report::kReplyTagLow], r[report::kReplyTagHigh], IsVariantB699());
  // Indexing bytes 0 to 11 relies on the length check in DecodeInputReport.
  OutputDebugStringW(FormatW(L"0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X\n",
                             r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]));
  switch (kind) {
    case MemoryReplyKind::BootProductId:
      // Low byte first: 0x99 followed by 0xB6 gives 0xB699.
      m_wBootPID = static_cast<std::uint16_t>(r[report::kReplyData] | (r[report::kReplyData + 1] << 8));
      OutputDebugStringW(L"Set m_wBootPID...\n");
      break;
    case MemoryReplyKind::FirmwareVersion:
      OnFirmwareVersion(r);
      break;
    case MemoryReplyKind::HandbrakeCode:
      OnIntensityCode(r, true);
      break;
    case MemoryReplyKind::SequentialCode:
      OnIntensityCode(r, false);
      break;
    case MemoryReplyKind::HandbrakeRecord:
      OnHandbrakeRecord(r);
      break;
    case MemoryReplyKind::SequentialThresholds:
      OnSequentialThresholds(r);
      break;
    case MemoryReplyKind::SerialNumber:
      OnSerialNumber(r);
      break;
    case MemoryReplyKind::Unused:
    case MemoryReplyKind::Unrecognised:
      break;  // traced above, nothing else
  }
  // Reached for each kind, unused and unrecognised replies included.
  RecordRead(kind);
}

bool CZelvaneDlg::DecodeLiveReport(std::span<const std::uint8_t> r) {
  // Reports taken while the sensor settles after an intensity change would capture a range of
  // the old intensity.
  if (intensity::LiveReportsMuted(timeGetTime(), m_dwIntensityChangeTime, delayIntensityChange)) return false;

  m_bHandbrakeMode = (r[report::kLiveStatus] & report::kStatusSequential) == 0;

  const int handbrakeCheck = m_bHandbrakeMode ? BST_CHECKED : BST_UNCHECKED;
  const int sequentialCheck = m_bHandbrakeMode ? BST_UNCHECKED : BST_CHECKED;
  // The boxes are written only when they disagree with the unit's switch; the reset then makes the
  // next LiveChecks call read them afresh.
  if (LiveChecks().handbrakeBox != handbrakeCheck || LiveChecks().sequentialBox != sequentialCheck) {
    SendDlgItemMessage(IDC_CHECK_HANDBRAKE, BM_SETCHECK, static_cast<std::uintptr_t>(handbrakeCheck));
    SendDlgItemMessage(IDC_CHECK_SEQUENTIAL, BM_SETCHECK, static_cast<std::uintptr_t>(sequentialCheck));
    m_liveChecks.reset();
  }

  // This refers into m_liveChecks, so it is taken after the reset above, and nothing may reset the
  // cache before its last use below.
  const LiveReportChecks& checks = LiveChecks();
  bool modeOk = true;
  // With no calibrate or test step selected, neither this block nor the next runs, and the prompt
  // stays as it was.
  if (checks.calibSequential || checks.testSequential) {
    if (m_bHandbrakeMode) {
      SetSwitchPrompt(kPromptToSequential);
      modeOk = false;
    } else {
      SetSwitchPrompt(kPromptNone);
    }
  }
  if (checks.calibHandbrake || checks.testHandbrake) {
    if (m_bHandbrakeMode) {
      SetSwitchPrompt(kPromptNone);
    } else {
      SetSwitchPrompt(kPromptToHandbrake);
      modeOk = false;
    }
  }

  for (int i = 0; i < 3; ++i) {
    // A button byte of 0x05 marks buttons 0 and 2 as down and clears button 1.
    m_abyButton[static_cast<std::size_t>(i)] = (r[report::kLiveButtons] >> i) & 1 ? kButtonDown : 0x00;
  }

  // Calibration gets the report even in the wrong mode, with modeOk telling it so. Its result
  // travels back to PollTick, where true discards the waiting reports and ends the drain.
  if (checks.calibSequential || checks.calibHandbrake) {
    return CaptureLiveReport(r, modeOk);
  }
  if (checks.testHandbrake) m_byAxis = r[report::kLiveAxis];
  return false;
}
