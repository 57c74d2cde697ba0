// The 30 ms poll: drains the input ring, decodes live reports into the device state and routes
// memory replies by their tag.
#include "app/zelvane_dlg.h"

using namespace platform;

namespace {
constexpr std::uint8_t kLiveReportId = 1;
constexpr std::uint8_t kMemoryReplyId = 2;
constexpr std::uint32_t kCalibWrittenShowMs = 3000;
}  // namespace

void CZelvaneDlg::PollTick() {
  KillTimer(kTimerPoll);
  UpdateCalibWrittenIndicator();

  if (m_ppInRing && m_nInRead.load(std::memory_order_relaxed) != m_nInWrite.load(std::memory_order_acquire)) {
    bool last = false;
    do {
      const std::int32_t read = m_nInRead.load(std::memory_order_relaxed);
      if ((read + 1) % kInRingSlots == m_nInWrite.load(std::memory_order_acquire)) {
        Sleep(2);
        last = true;  // what arrives during the sleep waits for the next tick
      }
      bool endEarly = false;
      if (const Slot& slot = m_ppInRing[read]) {
        endEarly = DecodeInputReport({slot.get(), m_hidCaps.InputReportByteLength});
      }
      m_nInRead.store((read + 1) % kInRingSlots, std::memory_order_release);
      if (endEarly) {
        DiscardInputReports();
        DrawLiveView();
        SetTimer(kTimerPoll, 30);
        return;
      }
    } while (!last && m_nInRead.load(std::memory_order_relaxed) != m_nInWrite.load(std::memory_order_acquire));
  }

  DrawLiveView();
  SetTimer(kTimerPoll, 30);
}

void CZelvaneDlg::UpdateCalibWrittenIndicator() {
  const std::uint32_t now = timeGetTime();
  if (now < m_dwCalibWrittenTime + kCalibWrittenShowMs) {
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
      return false;
    case kLiveReportId:
      return DecodeLiveReport(report);
    default:
      return false;
  }
}

void CZelvaneDlg::DecodeMemoryReply(std::span<const std::uint8_t> r) {
  OutputDebugStringW(FormatW(L"0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X\n",
                             r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]));
  const std::uint8_t tagLow = r[2];
  const std::uint8_t tagHigh = r[3];
  if (tagHigh == 0x81 && (tagLow == 0x00 || tagLow == 0x08)) {
    m_wBootPID = static_cast<std::uint16_t>(r[4] | (r[5] << 8));
    OutputDebugStringW(L"Set m_wBootPID...\n");
    return;
  }
  if (tagLow == 0x1A && tagHigh == 0x10) {
    OnFirmwareVersion(r);
    return;
  }
  if (tagHigh != 0x00) return;

  const bool b699 = IsVariantB699();
  const std::uint8_t handbrakeCodeTag = b699 ? 0x6F : 0x7C;
  const std::uint8_t sequentialCodeTag = b699 ? 0x70 : 0x72;
  if (tagLow == 0x73) return;  // the read of 0x806B is answered but not used
  if (tagLow == handbrakeCodeTag) {
    OnIntensityCode(r, true);
  } else if (tagLow == sequentialCodeTag) {
    OnIntensityCode(r, false);
  } else if (tagLow == 0x7E) {
    OnHandbrakeRecord(r);
  } else if (tagLow == 0x86) {
    OnSequentialThresholds(r);
  } else if (tagLow == 0x0B) {
    OnSerialNumber(r);
  }
}

bool CZelvaneDlg::DecodeLiveReport(std::span<const std::uint8_t> r) {
  // Settle time after an intensity change: the mark may lie in the future, so the difference is
  // taken as a signed count.
  const auto elapsed = static_cast<std::int32_t>(timeGetTime() - m_dwIntensityChangeTime);
  if (static_cast<std::int64_t>(elapsed) <= static_cast<std::int64_t>(delayIntensityChange)) return false;

  m_bHandbrakeMode = (r[2] & 0x04) == 0;

  const int handbrakeCheck = m_bHandbrakeMode ? BST_CHECKED : BST_UNCHECKED;
  const int sequentialCheck = m_bHandbrakeMode ? BST_UNCHECKED : BST_CHECKED;
  if (SendDlgItemMessage(IDC_CHECK_HANDBRAKE, BM_GETCHECK) != handbrakeCheck ||
      SendDlgItemMessage(IDC_CHECK_SEQUENTIAL, BM_GETCHECK) != sequentialCheck) {
    SendDlgItemMessage(IDC_CHECK_HANDBRAKE, BM_SETCHECK, static_cast<std::uintptr_t>(handbrakeCheck));
    SendDlgItemMessage(IDC_CHECK_SEQUENTIAL, BM_SETCHECK, static_cast<std::uintptr_t>(sequentialCheck));
  }

  bool modeOk = true;
  if (IsChecked(IDC_STEP_CALIB_SEQUENTIAL) || IsChecked(IDC_STEP_TEST_SEQUENTIAL)) {
    if (m_bHandbrakeMode) {
      SetSwitchPrompt(1);
      modeOk = false;
    } else {
      SetSwitchPrompt(0);
    }
  }
  if (IsChecked(IDC_STEP_CALIB_HANDBRAKE) || IsChecked(IDC_STEP_TEST_HANDBRAKE)) {
    if (m_bHandbrakeMode) {
      SetSwitchPrompt(0);
    } else {
      SetSwitchPrompt(2);
      modeOk = false;
    }
  }

  for (int i = 0; i < 3; ++i) m_abyButton[static_cast<std::size_t>(i)] = (r[1] >> i) & 1 ? 0x80 : 0x00;

  if (IsChecked(IDC_STEP_CALIB_SEQUENTIAL) || IsChecked(IDC_STEP_CALIB_HANDBRAKE)) {
    return CaptureLiveReport(r, modeOk);
  }
  if (IsChecked(IDC_STEP_TEST_HANDBRAKE)) m_byAxis = r[4];
  return false;
}
