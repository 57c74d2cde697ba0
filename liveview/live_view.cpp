// The live graph, the capture of the lever's range and fine-tuning by mouse. These land with the
// live view; until then a frame draws nothing and the capture never ends a poll tick early.
#include "app/zelvane_dlg.h"

void CZelvaneDlg::DrawLiveView() {}
bool CZelvaneDlg::CaptureLiveReport(std::span<const std::uint8_t>, bool) { return false; }
void CZelvaneDlg::OnCaptureResetTimer() { KillTimer(kTimerCaptureReset); }
void CZelvaneDlg::OnMouseMove(unsigned, platform::Point) {}
void CZelvaneDlg::OnLButtonDown(unsigned, platform::Point) {}
void CZelvaneDlg::OnLButtonUp(unsigned, platform::Point) {}
