// The capture of a calibrate step: every live report widens the range the lever has covered, the
// sequential positions follow it, and the intensity steps down when the lever nears an end of
// the scale, so that the whole travel fits the scale.
#include "app/zelvane_dlg.h"
#include "liveview/capture_rules.h"
#include "protocol/intensity.h"
#include "protocol/report_layout.h"

namespace {
// After a step-down the capture waits this much longer than the settle time.
constexpr std::uint32_t kStepDownMuteMs = 750;
}  // namespace

bool CZelvaneDlg::CaptureLiveReport(std::span<const std::uint8_t> r, bool modeOk) {
  m_byAxis = r[report::kLiveAxis];
  if (r[report::kLiveGainCode] != m_byGainCode) {
    // Another intensity is in force: the range so far was measured at the old one.
    m_byGainCode = r[report::kLiveGainCode];
    if (LiveChecks().calibSequential) {
      m_bySeqGainCode = r[report::kLiveGainCode];
    } else {
      m_byHbGainCode = r[report::kLiveGainCode];
    }
    m_byAxisMin = m_byAxisMax = m_byAxis;
  }
  for (std::size_t i : report::kLiveAxisSamples) {
    if (r[i] < m_byAxisMin) m_byAxisMin = r[i];
    if (r[i] > m_byAxisMax) m_byAxisMax = r[i];
  }
  if (LiveChecks().calibSequential && !LiveChecks().fineTune) {
    if (m_nDragMarker != 0) m_byUpPos = capture::UpPosition(m_byAxisMin, m_byAxisMax);
    if (m_nDragMarker != 1) m_byDownPos = capture::DownPosition(m_byAxisMin, m_byAxisMax);
  }
  return modeOk && StepDownIntensity();
}

bool CZelvaneDlg::StepDownIntensity() {
  const int amount = intensity::StepDownAmount(m_byAxis, IsVariantB699());
  if (amount == 0) return false;
  const int before = m_nIntensity;
  m_nIntensity = std::max(0, m_nIntensity - amount);
  SendDlgItemMessage(IDC_FINE_TUNE, platform::BM_SETCHECK, platform::BST_UNCHECKED);
  m_liveChecks.reset();
  m_nDragMarker = -1;                        // a drag in progress ends
  if (m_nIntensity == before) return false;  // already the lowest: nothing to settle
  SetIntensity(m_nIntensity);
  m_dwIntensityChangeTime = timeGetTime() + kStepDownMuteMs;
  return true;
}

void CZelvaneDlg::OnCaptureResetTimer() {
  KillTimer(kTimerCaptureReset);
  m_byAxisMin = 255;
  m_byAxisMax = 0;
  m_byAxis = 0;
  m_byGainCode = 0;
  m_byUpPos = m_byDownPos = 0;
  m_byTopRestPos = m_byEndPos = m_byTriggerPos = 0;
}
