// Fine-tuning by mouse: a threshold marker grabbed on the graph follows the pointer within its
// bounds. Nothing is drawn here; the next frame shows the change.
#include "app/zelvane_dlg.h"
#include "liveview/graph_layout.h"
#include "liveview/marker_bounds.h"

using namespace platform;

int CZelvaneDlg::HitTestMarker(int& left, int& width, int x, int y) {
  const Rect group = GetWindowRect(IDC_GROUP_AXIS);
  const graph::Geometry g = graph::GeometryOf(group, GetWindowRect(kDialogId));
  left = g.destX;
  width = g.width;
  const int top = g.destY;
  const int bottom = top + group.Height() - 70;  // the bottom of the track

  int first = 0, last = -1;
  if (IsChecked(IDC_CHECK_SEQUENTIAL) && IsChecked(IDC_STEP_CALIB_SEQUENTIAL)) {
    first = kMarkerUp;
    last = kMarkerDown;
  } else if (IsChecked(IDC_CHECK_HANDBRAKE) && IsChecked(IDC_STEP_CALIB_HANDBRAKE)) {
    first = kMarkerRest;
    last = kMarkerEnd;
  }
  if (y <= top || y >= bottom) return -1;
  for (int i = first; i <= last; ++i) {
    const int c = m_anMarkerX[static_cast<std::size_t>(i)];
    // A marker the last frame did not draw cannot be grabbed: there is nothing under the pointer.
    if (c >= 0 && c - 3 <= x - left && x - left <= c + 2) return i;
  }
  return -1;
}

void CZelvaneDlg::OnMouseMove(unsigned, Point point) {
  int left = 0, width = 0;
  m_nHoverMarker = HitTestMarker(left, width, point.x, point.y);
  if (m_nDragMarker >= kMarkerUp && m_nDragMarker <= kMarkerEnd) {
    const markers::Positions p{m_byAxisMin,    m_byAxisMax,    m_byUpPos, m_byDownPos,
                               m_byTopRestPos, m_byTriggerPos, m_byEndPos};
    const std::uint8_t value =
        markers::DraggedPosition(markers::ScaleValue(point.x - left, width), markers::BoundsOf(m_nDragMarker, p));
    std::uint8_t* const fields[] = {&m_byUpPos, &m_byDownPos, &m_byTopRestPos, &m_byTriggerPos, &m_byEndPos};
    *fields[m_nDragMarker] = value;
  }
  if (m_nHoverMarker >= 0) Host().SetHandCursor();
}

void CZelvaneDlg::OnLButtonDown(unsigned, Point point) {
  int left = 0, width = 0;
  m_nHoverMarker = HitTestMarker(left, width, point.x, point.y);
  if (m_nHoverMarker < 0) return;
  m_nDragMarker = m_nHoverMarker;
  SendDlgItemMessage(IDC_FINE_TUNE, BM_SETCHECK, BST_CHECKED);
}

void CZelvaneDlg::OnLButtonUp(unsigned, Point) {
  m_nDragMarker = -1;  // wherever the pointer is: the window holds the pointer from press to release
}
