// One frame of the live view. The frame evaluation runs at the points where the graph would show
// its result, so that what is drawn is the state after it.
#include "app/zelvane_dlg.h"

void CZelvaneDlg::DrawLiveView() {
  const FrameFlags frame = ComputeFrameFlags();
  m_anMarkerX.fill(-1);

  if (frame.bCalibInProgress && frame.handbrakeView) {
    for (int marker : {kMarkerTrigger, kMarkerEnd, kMarkerRest}) UpdateHandbrakePosition(marker);
  }
  if (!frame.bCalibInProgress && frame.handbrakeView && IsChecked(IDC_STEP_TEST_HANDBRAKE)) UpdateAxisTest();

  for (int i = 0; i < 3; ++i) {
    if (frame.testStep) RunButtonTest(i);
  }
}

void CZelvaneDlg::OnMouseMove(unsigned, platform::Point) {}
void CZelvaneDlg::OnLButtonDown(unsigned, platform::Point) {}
void CZelvaneDlg::OnLButtonUp(unsigned, platform::Point) {}
