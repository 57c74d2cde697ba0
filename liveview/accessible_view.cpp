// The live view for assistive technology: the result pictures named, the serial box labelled, the
// graph and the button boxes made known where they are drawn, and what they show handed on when
// it changes (a compare of a few numbers per frame otherwise).
#include "app/zelvane_dlg.h"
#include "liveview/accessible_texts.h"
#include "liveview/graph_layout.h"

using namespace platform;

void CZelvaneDlg::InitAccessibility() {
  SetAccessibleName(IDC_BITMAP_OK, L"OK");
  SetAccessibleName(IDC_BITMAP_FAIL, L"FAIL");
  SetLabelFor(IDC_LABEL_SERIAL_CAPTION, IDC_SERIAL_EDIT);
  const Rect dialog = GetWindowRect(kDialogId);
  const graph::Geometry g = graph::GeometryOf(GetWindowRect(IDC_GROUP_AXIS), dialog);
  AddAccessibleArea(IDA_GRAPH, Rect{g.destX, g.destY, g.destX + g.width, g.destY + g.height}, AreaRole::Chart,
                    a11y::kGraphName);
  const Rect buttons = GetWindowRect(IDC_GROUP_BUTTONS);
  for (int i = 0; i < 3; ++i) {
    AddAccessibleArea(IDA_BUTTON_BOX_1 + i, graph::ButtonBoxRect(buttons, dialog, i), AreaRole::Indicator,
                      a11y::kButtonBoxNames[static_cast<std::size_t>(i)]);
  }
  m_graphReading.reset();
  m_buttonBoxReadings.fill(std::nullopt);
}

void CZelvaneDlg::DescribeGraph(const FrameFlags& frame, bool axisTestShown) {
  a11y::GraphReading r;
  r.capturing = frame.bCalibInProgress;
  if (r.capturing || axisTestShown) r.lever = m_byAxis;
  if (axisTestShown) r.axisTestStep = m_nAxisTestStep;
  if (r.capturing) {
    r.low = m_byAxisMin;
    r.high = m_byAxisMax;
    r.upDown = frame.sequentialView;
    r.restTriggerEnd = frame.handbrakeView;
  }
  if (r.upDown) {
    r.up = m_byUpPos;
    r.down = m_byDownPos;
  }
  if (r.restTriggerEnd) {
    r.rest = m_byTopRestPos;
    r.trigger = m_byTriggerPos;
    r.end = m_byEndPos;
  }
  if (m_graphReading == r) return;
  m_graphReading = r;
  SetAccessibleValue(IDA_GRAPH, a11y::GraphValue(r));
}

void CZelvaneDlg::DescribeButtonBox(int i, const a11y::ButtonBoxReading& reading) {
  std::optional<a11y::ButtonBoxReading>& last = m_buttonBoxReadings[static_cast<std::size_t>(i)];
  if (last == reading) return;
  last = reading;
  SetAccessibleValue(IDA_BUTTON_BOX_1 + i, a11y::ButtonBoxValue(reading));
}
