// One frame of the live view: the graph of the lever in the "Analog Axis" box, composed off screen
// and copied in one piece so that it does not flicker, then the labels and the three button
// boxes. The frame evaluation runs at the points where the graph shows its result, so that what
// is drawn is the state after it.
#include "app/zelvane_dlg.h"
#include "liveview/accessible_texts.h"
#include "liveview/capture_rules.h"
#include "liveview/graph_layout.h"

using namespace platform;

namespace {
constexpr unsigned kOneLine = DT_SINGLELINE | DT_VCENTER;
constexpr const wchar_t* kFace = L"Arial";
constexpr std::array<const wchar_t*, 3> kButtonNames{L"-", L"+", L"(!)"};
}  // namespace

void CZelvaneDlg::DrawLiveView() {
  const FrameFlags frame = ComputeFrameFlags();
  m_anMarkerX.fill(-1);

  const Rect dialog = GetWindowRect(kDialogId);
  const graph::Geometry g = graph::GeometryOf(GetWindowRect(IDC_GROUP_AXIS), dialog);
  Surface& s = GraphSurface(g);
  // These two cover every pixel, which is what lets the surface be kept from frame to frame.
  s.SelectObject(CreatePen(PS_SOLID, 2, graph::kOutline));
  s.SelectObject(CreateSolidBrush(graph::kTrack));
  s.Rectangle(1, 1, g.width, g.TrackBottom());
  s.SelectObject(GetStockObject(NULL_PEN));
  s.SelectObject(CreateSolidBrush(graph::kTextStrip));
  s.Rectangle(0, g.TrackBottom(), g.width + 1, g.height + 1);
  s.SetBkMode(TRANSPARENT);

  if (frame.bCalibInProgress) {
    s.SelectObject(CreateSolidBrush(graph::kBand));
    s.Rectangle(g.X(m_byAxisMin), 3, g.X(m_byAxisMax) + 6, g.height - 22);
    if (frame.handbrakeView) DrawHandbrakeMarkers(s, g);
    if (frame.sequentialView) DrawSequentialMarkers(s, g);
  }
  const bool axisTestShown = !frame.bCalibInProgress && frame.handbrakeView && IsChecked(IDC_STEP_TEST_HANDBRAKE);
  if (axisTestShown) {
    UpdateAxisTest();
    DrawTestBar(s, g);
  }
  if (frame.bCalibInProgress) {
    s.SelectObject(CreatePen(PS_SOLID, 1, graph::kCursorOutline));
    s.SelectObject(CreateSolidBrush(graph::kCursor));
    s.Rectangle(g.X(m_byAxis), 3, g.X(m_byAxis) + 5, g.height - 23);
  }
  Host().BitBlt(g.destX, g.destY, g.width, g.height, s, 0, 0);
  DescribeGraph(frame, axisTestShown);

  UpdateInfoLabels(frame);
  DrawButtonBoxes(frame, dialog);
}

Surface& CZelvaneDlg::GraphSurface(const graph::Geometry& g) {
  // One surface for every frame: allocating and filling a new one cost more than drawing it.
  if (m_graphSurface && m_graphSurface->Width() == g.width && m_graphSurface->Height() == g.height) {
    m_graphSurface->Reuse();
  } else {
    m_graphSurface = Host().CreateCompatibleSurface(g.width, g.height);
  }
  return *m_graphSurface;
}

void CZelvaneDlg::DrawMarker(Surface& s, const graph::Geometry& g, int marker, int position) {
  const int left = g.X(position);
  m_anMarkerX[static_cast<std::size_t>(marker)] = left + 1;
  const bool hovered = m_nHoverMarker == marker;
  const bool dragged = m_nDragMarker == marker;
  const bool handbrakeMarker = marker >= kMarkerRest;
  s.SelectObject(CreateSolidBrush(graph::MarkerColour(handbrakeMarker, hovered, dragged)));
  const Rect r = graph::MarkerRect(left, g.TrackBottom(), hovered || dragged);
  s.Rectangle(r.left, r.top, r.right, r.bottom);
}

void CZelvaneDlg::DrawHandbrakeMarkers(Surface& s, const graph::Geometry& g) {
  // Each position follows the capture just before its marker is drawn.
  UpdateHandbrakePosition(kMarkerTrigger);
  DrawMarker(s, g, kMarkerTrigger, m_byTriggerPos);
  UpdateHandbrakePosition(kMarkerEnd);
  DrawMarker(s, g, kMarkerEnd, m_byEndPos + 1);
  UpdateHandbrakePosition(kMarkerRest);
  DrawMarker(s, g, kMarkerRest, m_byTopRestPos);

  const int cE = m_anMarkerX[kMarkerEnd], cR = m_anMarkerX[kMarkerRest], cT = m_anMarkerX[kMarkerTrigger];
  const int top = g.TrackBottom(), bottom = g.height + 1;
  s.SelectObject(CreatePointFont(80, kFace));
  s.SetTextColor(graph::kBlack);
  s.DrawText(L"End", {cE - 50, top, cE, bottom}, kOneLine | DT_RIGHT);
  s.DrawText(L"Rest", {cR, top, cR + 50, bottom}, kOneLine | DT_LEFT);
  const graph::TextPlace trigger = graph::TriggerNamePlace(cT, cE, cR);
  s.DrawText(L"(!) / Button 3", {trigger.left, top, trigger.right, bottom}, kOneLine | trigger.align);
}

void CZelvaneDlg::DrawSequentialMarkers(Surface& s, const graph::Geometry& g) {
  DrawMarker(s, g, kMarkerDown, m_byDownPos + 1);
  DrawMarker(s, g, kMarkerUp, m_byUpPos + 1);
  const int c0 = m_anMarkerX[kMarkerUp], c1 = m_anMarkerX[kMarkerDown];
  const int top = g.TrackBottom(), bottom = g.height + 1;
  s.SelectObject(CreatePointFont(80, kFace));
  s.SetTextColor(graph::kBlack);
  s.DrawText(L"+ / Button 2", {c1 - 75, top, c1, bottom}, kOneLine | DT_RIGHT);
  s.DrawText(L"- / Button 1", {c0, top, c0 + 75, bottom}, kOneLine | DT_LEFT);
}

void CZelvaneDlg::DrawTestBar(Surface& s, const graph::Geometry& g) {
  const int a = m_byAxis;
  const int barBottom = g.height - 21;
  s.SelectObject(CreateSolidBrush(graph::kBand));
  s.Rectangle(1, 1, g.span + 10, barBottom);
  const graph::BarColours colours = graph::TestBarColours(m_nAxisTestStep, capture::kAxisTestSteps);
  s.SelectObject(CreatePen(PS_SOLID, 1, colours.outline));
  s.SelectObject(CreateSolidBrush(colours.fill));
  s.Rectangle(1, 1, a * (g.span + 9) / 255 + 1, barBottom);

  const graph::ValueText value = graph::TestBarValue(a, g.span, barBottom);
  s.SelectObject(CreatePointFont(120, kFace));
  s.SetTextColor(value.colour);
  s.DrawText(value.text, value.rect, kOneLine | value.align);
  s.SelectObject(CreatePointFont(110, kFace));
  s.SetTextColor(graph::kBlack);
  s.DrawText(FormatW(L"Axis Test Step #%d / %d", m_nAxisTestStep, capture::kAxisTestSteps),
             {1, barBottom, g.span + 10, g.height - 1}, kOneLine | DT_CENTER);
}

void CZelvaneDlg::DrawButtonBoxes(const FrameFlags& frame, const Rect& dialog) {
  const Rect buttons = GetWindowRect(IDC_GROUP_BUTTONS);
  // Only the 24 x 24 square is ever copied out; a graph-sized surface would be filled for nothing
  // 33 times a second.
  Surface s = Host().CreateCompatibleSurface(graph::kButtonBoxSize, graph::kButtonBoxSize);
  s.SelectObject(CreatePen(PS_SOLID, 1, graph::kOutline));
  s.SelectObject(CreatePointFont(110, kFace));
  s.SetBkMode(TRANSPARENT);
  s.SetTextColor(graph::kBlack);
  for (int i = 0; i < 3; ++i) {
    if (frame.testStep) RunButtonTest(i);
    const graph::ButtonState state{i == m_nTestButton, m_abyButton[static_cast<std::size_t>(i)] != 0,
                                   ((m_nTestFailMask >> i) & 1) != 0, ((m_nTestPassMask >> i) & 1) != 0};
    s.SelectObject(CreateSolidBrush(graph::ButtonBoxColour(frame.testStep, timeGetTime(), state)));
    s.Rectangle(0, 0, graph::kButtonBoxSize, graph::kButtonBoxSize);
    s.DrawText(kButtonNames[static_cast<std::size_t>(i)], {0, 0, graph::kButtonBoxSize, graph::kButtonBoxSize},
               kOneLine | DT_CENTER);
    const Rect box = graph::ButtonBoxRect(buttons, dialog, i);
    Host().BitBlt(box.left, box.top, box.Width(), box.Height(), s, 0, 0);
    DescribeButtonBox(i, a11y::ButtonBoxReading{frame.testStep, state});
  }
}
