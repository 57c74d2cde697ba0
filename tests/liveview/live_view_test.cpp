// Frames of the live view on the headless back end, pixel by pixel, with the texts as recorded.
// The "Analog Axis" box is 580 x 100 there: the graph surface is 557 x 50 and S = 546.
#include <gtest/gtest.h>

#include "liveview/graph_layout.h"
#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

// Checks the graph's arithmetic on its own first, then whole frames drawn by the dialog. The
// layout tests call pure functions with fixed numbers. The frame tests set dialog fields and check
// boxes, draw one or more frames, and then read pixels and recorded texts from the host's client
// image. Expected positions in the frame tests build on the scale pinned here, so a change of
// scale breaks both groups. Dialog state carries over from one frame to the next within a test, so
// loops set the fields they depend on again in each pass.
TEST(GraphLayout, GeometryAndScale) {
  const graph::Geometry g = graph::GeometryOf({118, 142, 698, 242}, {100, 100, 888, 459});
  EXPECT_EQ((std::array{g.destX, g.destY, g.width, g.height, g.span}), (std::array{22, 40, 557, 50, 546}));
  // The results fit X(v) = 3 + v * 546 / 255 in integer arithmetic: 128 gives 274 + 3 = 277, 255
  // gives 546 + 3 = 549, and 3 gives 6 + 3 = 9.
  EXPECT_EQ(g.X(0), 3);
  EXPECT_EQ(g.X(128), 277);
  EXPECT_EQ(g.X(255), 549);
  EXPECT_EQ(g.X(3), 9) << "an end position of 2 is drawn at 3";
}

TEST(GraphLayout, TriggerNamePlacement) {
  // The arguments are the centres of the trigger, end and rest markers. The name is 75 wide:
  // centred it reaches 37 to either side, near the rest marker it ends at the trigger, and near
  // the end marker it starts there.
  EXPECT_EQ(graph::TriggerNamePlace(300, 100, 500), (graph::TextPlace{263, 337, DT_CENTER}));
  EXPECT_EQ(graph::TriggerNamePlace(450, 100, 500), (graph::TextPlace{375, 450, DT_RIGHT}));
  EXPECT_EQ(graph::TriggerNamePlace(150, 100, 500), (graph::TextPlace{150, 225, DT_LEFT}));
  // A third of the 400 between end and rest is 133 in integers. At 233 the distance from the end
  // marker is exactly 133, so the name still starts at the marker; one pixel further it is
  // centred.
  EXPECT_EQ(graph::TriggerNamePlace(233, 100, 500), (graph::TextPlace{233, 308, DT_LEFT})) << "133 is not above 133";
  EXPECT_EQ(graph::TriggerNamePlace(234, 100, 500).align, DT_CENTER);
}

TEST(GraphLayout, TestBar) {
  EXPECT_EQ(graph::TestBarColours(0, 40).fill, RGB(160, 0, 0));
  EXPECT_EQ(graph::TestBarColours(0, 40).outline, RGB(80, 0, 0));
  EXPECT_EQ(graph::TestBarColours(40, 40).fill, RGB(0, 255, 0));
  EXPECT_EQ(graph::TestBarColours(40, 40).outline, RGB(0, 127, 0));
  // Half way, green is 20 * 255 / 40 = 127 and red is 129 * 160 / 255 = 80. Counting red down from
  // 256 rather than 255 still gives 160 at step 0 and 0 at step 40, because the division
  // truncates.
  EXPECT_EQ(graph::TestBarColours(20, 40).fill, RGB((256 - 127) * 160 / 255, 127, 0));
  const graph::ValueText low = graph::TestBarValue(0, 546, 29);
  EXPECT_EQ(low.text, L" 0");
  // A low value is written to the right of the fill, from the fill's end to the end of the track,
  // in white on the dark track.
  EXPECT_EQ(low.rect, (Rect{1, 1, 555, 29}));
  EXPECT_EQ(low.align, DT_LEFT);
  EXPECT_EQ(low.colour, RGB(255, 255, 255));
  const graph::ValueText high = graph::TestBarValue(128, 546, 29);
  EXPECT_EQ(high.text, L"128 ");
  // From 128 on, the value stands inside the fill and ends with it: 128 * 555 / 255 + 1 = 279,
  // where 555 is the span of 546 plus 9.
  EXPECT_EQ(high.rect, (Rect{1, 1, 279, 29}));
  EXPECT_EQ(high.align, DT_RIGHT);
  EXPECT_EQ(high.colour, RGB(0, 0, 0));
}

TEST(GraphLayout, ButtonBoxColours) {
  struct Case {
    bool testStep;
    // The flash has a period of 700 ms and is lit for the first 250: 249 is lit, 250 and 699 are
    // not, and 700 starts the next period.
    std::uint32_t now;
    graph::ButtonState b;
    COLORREF colour;
  };
  for (const Case& c : {
           // Outside a test step the box is dark whatever its four flags say. In the cases below,
           // the third flag gives red even when the fourth, which gives green, is also set.
           Case{false, 0, {true, true, true, true}, RGB(80, 80, 80)},
           Case{true, 0, {true, false, false, false}, RGB(255, 255, 63)},
           Case{true, 249, {true, true, false, false}, RGB(16, 220, 255)},
           Case{true, 250, {true, false, false, false}, RGB(184, 184, 184)},
           Case{true, 699, {true, true, false, false}, RGB(0, 140, 191)},
           Case{true, 700, {true, false, true, false}, RGB(255, 255, 63)},  // the flash wins while it lasts
           Case{true, 300, {false, true, true, true}, RGB(220, 36, 16)},
           Case{true, 300, {false, true, false, true}, RGB(36, 220, 16)},
           Case{true, 100, {false, false, false, false}, RGB(184, 184, 184)},
       }) {
    EXPECT_EQ(graph::ButtonBoxColour(c.testStep, c.now, c.b), c.colour) << c.now;
  }
}

class LiveViewTest : public WorkflowFixture {
 protected:
  static constexpr int kX = 22, kY = 40;  // the graph's corner in the client area
  COLORREF Graph(int x, int y) const { return host.ClientImage().Pixel(kX + x, kY + y); }
  // The boxes are 24 pixels wide and start 28 apart, so box 2 begins at x = 22 + 56 = 78.
  COLORREF Box(int i, int x, int y) const { return host.ClientImage().Pixel(22 + 28 * i + x, 138 + y); }
  // Matches the whole string, including the leading or trailing space of a value text. The
  // rectangles found are in client coordinates, hence the kX and kY in the expectations.
  std::vector<TextOp> Texts(const std::wstring& text) const {
    std::vector<TextOp> found;
    for (const TextOp& op : host.ClientImage().TextOps())
      if (op.text == text) found.push_back(op);
    return found;
  }
  // A calibrate step in progress: selected, the unit in its mode, settled; positions held.
  void Calibrating(bool handbrake) {
    Check(handbrake ? IDC_STEP_CALIB_HANDBRAKE : IDC_STEP_CALIB_SEQUENTIAL, true);
    Check(IDC_CHECK_HANDBRAKE, handbrake);
    Check(IDC_CHECK_SEQUENTIAL, !handbrake);
    Check(IDC_FINE_TUNE, true);
    dlg.m_nSwitchTo = 0;
    // Puts the last intensity change ten seconds back. The subtraction is unsigned, so the elapsed
    // time is still 10000 if the clock reads less than that.
    dlg.m_dwIntensityChangeTime = host.timeGetTime() - 10000;
    // No marker is hovered. The dragged marker is not touched here, so a test that changes it has
    // to set it for each frame.
    dlg.m_nHoverMarker = -1;
  }
  void Frame() { dlg.DrawLiveView(); }
};

TEST_F(LiveViewTest, IdleFrameDrawsOnlyTrackAndTextStrip) {
  Frame();
  EXPECT_EQ(Graph(1, 1), RGB(32, 32, 32));
  // A 2-pixel pen on the rectangle (1, 1, 557, 30) covers columns 0 and 1 and 555 and 556, and
  // rows 0 and 1 and 28 and 29. The text strip takes over at row 30.
  EXPECT_EQ(Graph(556, 29), RGB(32, 32, 32)) << "the 2-pixel outline ends at the track's right and bottom";
  EXPECT_EQ(Graph(100, 15), RGB(184, 184, 184));
  EXPECT_EQ(Graph(0, 30), RGB(248, 248, 248));
  EXPECT_EQ(Graph(556, 49), RGB(248, 248, 248));
  EXPECT_EQ(host.ClientImage().Pixel(kX + 557, kY + 10), 0xFFFFFFu) << "nothing beyond the surface";
  // -1 stands for a marker that was not drawn. The order is up, down, rest, trigger, end.
  EXPECT_EQ(dlg.m_anMarkerX, (std::array<int, 5>{-1, -1, -1, -1, -1}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Box(i, 0, 0), RGB(32, 32, 32));
    EXPECT_EQ(Box(i, 12, 4), RGB(80, 80, 80)) << i;
  }
  EXPECT_EQ(Texts(L"-").size(), 1u);
  EXPECT_EQ(Texts(L"(!)")[0].rect, (Rect{22 + 56, 138, 22 + 56 + 24, 162}));
}

TEST_F(LiveViewTest, TheKeptGraphSurfaceDrawsEachFrameAsAFreshOneWould) {
  // What the client area shows of the graph: its pixels, and its texts by name and place.
  const auto shown = [this] {
    std::vector<COLORREF> pixels;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 557; ++x) pixels.push_back(Graph(x, y));
    std::vector<std::pair<std::wstring, int>> texts;
    for (const TextOp& op : host.ClientImage().TextOps()) texts.emplace_back(op.text, op.rect.left);
    return std::pair{pixels, texts};
  };
  // A frame full of markers, names and the band, then an idle one over it on the same surface.
  Calibrating(true);
  dlg.m_byAxisMin = 20;
  dlg.m_byAxisMax = 240;
  dlg.m_byAxis = 100;
  Frame();
  Check(IDC_STEP_CALIB_HANDBRAKE, false);
  Frame();
  // Taken as a copy, because the next frame draws over the same client image.
  const auto kept = shown();
  dlg.m_graphSurface.reset();  // the next frame starts on a new surface
  Frame();
  EXPECT_EQ(kept, shown());
}

TEST_F(LiveViewTest, RangeBandMarkersAndCursorInCalibrateSequential) {
  Calibrating(false);
  dlg.m_byAxisMin = 0;
  dlg.m_byAxisMax = 255;
  // 191 * 546 / 255 is 408, plus 3 makes 411. The stored marker centre is one more, 412.
  dlg.m_byUpPos = 190;   // drawn at 191: x 411
  dlg.m_byDownPos = 63;  // drawn at 64: x 140
  dlg.m_byAxis = 128;    // cursor at x 277
  Frame();
  EXPECT_EQ(Graph(3, 10), RGB(80, 80, 80));
  EXPECT_EQ(Graph(553, 10), RGB(80, 80, 80));
  // The band's right edge is X(255) + 6 = 555. With the null pen the fill stops one column short
  // of that, at 553.
  EXPECT_EQ(Graph(554, 10), RGB(184, 184, 184)) << "the band for 0..255 spans 3 to 555";
  EXPECT_EQ(Graph(2, 10), RGB(184, 184, 184));
  EXPECT_EQ((std::array{dlg.m_anMarkerX[0], dlg.m_anMarkerX[1]}), (std::array{412, 141}));
  EXPECT_EQ(Graph(411, 20), RGB(3, 134, 235));
  EXPECT_EQ(Graph(412, 28), RGB(3, 134, 235));
  EXPECT_EQ(Graph(413, 20), RGB(80, 80, 80)) << "three pixels wide with the null pen: two filled";
  EXPECT_EQ(Graph(410, 20), RGB(80, 80, 80));
  EXPECT_EQ(Graph(277, 3), RGB(17, 86, 10));
  EXPECT_EQ(Graph(279, 10), RGB(36, 220, 16));
  EXPECT_EQ(dlg.m_anMarkerX[2], -1) << "handbrake markers only in the handbrake view";
  ASSERT_EQ(Texts(L"+ / Button 2").size(), 1u);
  // The two names extend away from each other, this one leftwards from the marker at 141 and the
  // other rightwards from 412, so they cannot overlap here.
  EXPECT_EQ(Texts(L"+ / Button 2")[0].rect, (Rect{kX + 141 - 75, kY + 30, kX + 141, kY + 51}));
  EXPECT_EQ(Texts(L"+ / Button 2")[0].format, DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
  EXPECT_EQ(Texts(L"- / Button 1")[0].rect, (Rect{kX + 412, kY + 30, kX + 487, kY + 51}));
  EXPECT_EQ(Texts(L"- / Button 1")[0].font.pointSizeTenths, 80);
  EXPECT_EQ(Texts(L"- / Button 1")[0].font.face, L"Arial");
}

TEST_F(LiveViewTest, HoveredAndDraggedMarkersWiden) {
  struct Case {
    int hover, drag;
    COLORREF colour;
  };
  // Dragging takes precedence over hovering in the colour, and both widen the marker by a column
  // on either side, from 411..412 to 410..413. The last case hovers another marker, which must
  // leave this one as it was.
  for (const Case& c : {Case{0, -1, RGB(83, 198, 255)}, Case{-1, 0, RGB(255, 255, 255)}, Case{0, 0, RGB(255, 255, 255)},
                        Case{1, -1, RGB(3, 134, 235)}}) {
    Calibrating(false);
    dlg.m_byAxisMin = 0;
    dlg.m_byAxisMax = 255;
    dlg.m_byUpPos = 190;
    dlg.m_nHoverMarker = c.hover;
    dlg.m_nDragMarker = c.drag;
    Frame();
    const bool widened = c.hover == 0 || c.drag == 0;
    EXPECT_EQ(Graph(411, 20), c.colour) << c.hover << " " << c.drag;
    EXPECT_EQ(Graph(410, 20), widened ? c.colour : RGB(80, 80, 80));
    EXPECT_EQ(Graph(413, 20), widened ? c.colour : RGB(80, 80, 80));
    EXPECT_EQ(Graph(414, 20), RGB(80, 80, 80));
  }
}

TEST_F(LiveViewTest, HandbrakeMarkersAndTheirNames) {
  Calibrating(true);
  dlg.m_byAxisMin = 0;
  dlg.m_byAxisMax = 255;
  dlg.m_byEndPos = 1;  // drawn at 2
  dlg.m_byTriggerPos = 63;
  dlg.m_byTopRestPos = 200;
  Frame();
  // The added 4 is the scale's offset of 3 plus 1 for the centre: 8, 138 and 432. Only the end
  // position is drawn one higher than stored; trigger and rest are scaled as they are.
  const int cE = 2 * 546 / 255 + 4, cT = 63 * 546 / 255 + 4, cR = 200 * 546 / 255 + 4;
  EXPECT_EQ((std::array{dlg.m_anMarkerX[2], dlg.m_anMarkerX[3], dlg.m_anMarkerX[4]}), (std::array{cR, cT, cE}));
  EXPECT_EQ(Graph(cT - 1, 10), RGB(239, 168, 0));
  EXPECT_EQ(Texts(L"End")[0].rect, (Rect{kX + cE - 50, kY + 30, kX + cE, kY + 51}));
  EXPECT_EQ(Texts(L"Rest")[0].rect, (Rect{kX + cR, kY + 30, kX + cR + 50, kY + 51}));
  // The trigger is 130 from the end marker, and a third of the 424 between end and rest is 141, so
  // the name is left-aligned and starts at 138.
  const graph::TextPlace t = graph::TriggerNamePlace(cT, cE, cR);
  ASSERT_EQ(Texts(L"(!) / Button 3").size(), 1u);
  EXPECT_EQ(Texts(L"(!) / Button 3")[0].rect, (Rect{kX + t.left, kY + 30, kX + t.right, kY + 51}));
  // The low two bits hold the horizontal alignment; the mask removes the vertical centring and
  // single-line flags.
  EXPECT_EQ(Texts(L"(!) / Button 3")[0].format & 3u, t.align);
}

TEST_F(LiveViewTest, TestBar) {
  struct Case {
    int step;
    std::uint8_t axis;
    COLORREF fill;
  };
  // Steps and levers the frame's own update of the axis test leaves as they are.
  for (const Case& c : {Case{0, 128, RGB(160, 0, 0)}, Case{40, 0, RGB(0, 255, 0)}, Case{40, 255, RGB(0, 255, 0)},
                        Case{3, 5, RGB(237 * 160 / 255, 19, 0)}}) {
    Check(IDC_STEP_TEST_HANDBRAKE, true);
    Check(IDC_CHECK_HANDBRAKE, true);
    dlg.m_nSwitchTo = 0;
    dlg.m_nAxisTestStep = c.step;
    dlg.m_byAxis = c.axis;
    Frame();
    // The exclusive right edge of the fill: 279 for 128, 11 for 5, and 556 for 255, which covers
    // the track's outline at column 555.
    const int end = c.axis * 555 / 255 + 1;
    // At 0 there is no fill and the dark track shows. Otherwise column 1 is the fill's own
    // outline, at half the fill's brightness.
    EXPECT_EQ(Graph(1, 10), c.axis == 0 ? RGB(80, 80, 80) : RGB(GetRValue(c.fill) >> 1, GetGValue(c.fill) >> 1, 0));
    if (c.axis > 0) {
      EXPECT_EQ(Graph(end / 2, 10), c.fill) << c.step;
      // At full travel the fill reaches past the track's interior, so there is no track left to
      // sample.
      if (end < 555) {
        EXPECT_EQ(Graph(end, 10), RGB(80, 80, 80)) << "the fill ends at " << end;
      }
    }
    EXPECT_EQ(Graph(555, 10), c.axis == 255 ? RGB(0, 127, 0) : RGB(32, 32, 32)) << "the track's outline";
    ASSERT_EQ(Texts(FormatW(L"Axis Test Step #%d / 40", c.step)).size(), 1u) << c.step;
    EXPECT_EQ(Texts(FormatW(L"Axis Test Step #%d / 40", c.step))[0].rect, (Rect{kX + 1, kY + 29, kX + 556, kY + 49}));
    const std::wstring value = c.axis < 128 ? FormatW(L" %d", c.axis) : FormatW(L"%d ", c.axis);
    ASSERT_EQ(Texts(value).size(), 1u) << "one value text, whatever was drawn before";
    EXPECT_EQ(Texts(value)[0].font.pointSizeTenths, 120);
  }
  EXPECT_EQ(Texts(L"128 ").size(), 0u) << "the earlier frames' texts are gone";
}

TEST_F(LiveViewTest, ButtonBoxesDuringATestAndTheBlink) {
  Check(IDC_STEP_TEST_SEQUENTIAL, true);
  // Button 1 is the one asked for, bit 0 of the mask marks button 0 as passed, and 0x80 marks
  // button 2 as held down.
  dlg.m_nSwitchTo = 0;
  dlg.m_nTestButton = 1;
  dlg.m_nTestPassMask = 1;
  dlg.m_abyButton = {0, 0, 0x80};
  dlg.m_nTestCount = 0;
  // 70000 is 100 * 700, so these times fall at 0, 249, 250 and 699 within one flash period. Only
  // the box asked for may change with them.
  for (auto [now, expectedColour] : {std::pair{70000u, RGB(255, 255, 63)}, std::pair{70249u, RGB(255, 255, 63)},
                                     std::pair{70250u, RGB(184, 184, 184)}, std::pair{70699u, RGB(184, 184, 184)}}) {
    host.SetTime(now);
    Frame();
    EXPECT_EQ(Box(0, 12, 4), RGB(36, 220, 16)) << now;
    EXPECT_EQ(Box(1, 12, 4), expectedColour) << now;
    EXPECT_EQ(Box(2, 12, 4), RGB(0, 140, 191)) << "pressed out of turn before the first press: not a failure";
  }
  EXPECT_EQ(Texts(L"+").size(), 1u);
}

}  // namespace
