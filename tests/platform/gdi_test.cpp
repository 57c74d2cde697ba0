#include "platform/gdi.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kPen = RGB(200, 10, 20);
constexpr COLORREF kBrush = RGB(1, 2, 3);

// Half-open box [l, r) x [t, b).
struct Box {
  int l = 0, t = 0, r = 0, b = 0;
  bool Has(int x, int y) const { return x >= l && x < r && y >= t && y < b; }
};

// Compares every pixel with the expectation and names the first few that differ, so one failure
// shows which edge is off and by how much.
std::string Mismatches(const Surface& s, const std::function<COLORREF(int, int)>& expected) {
  std::ostringstream out;
  int shown = 0;
  for (int y = 0; y < s.Height(); ++y) {
    for (int x = 0; x < s.Width(); ++x) {
      const COLORREF want = expected(x, y);
      if (s.Pixel(x, y) != want && shown++ < 8) {
        out << "(" << x << "," << y << ") is 0x" << std::hex << s.Pixel(x, y) << " want 0x" << want << std::dec << "; ";
      }
    }
  }
  return out.str();
}

TEST(GdiObjects, ConstructorsAndFreshSurfaceDefaults) {
  const Pen pen = CreatePen(PS_SOLID, 2, RGB(32, 32, 32));
  EXPECT_FALSE(pen.null);
  EXPECT_EQ(pen.width, 2);
  EXPECT_EQ(pen.color, RGB(32, 32, 32));
  EXPECT_TRUE(GetStockObject(NULL_PEN).null);
  EXPECT_EQ(CreateSolidBrush(RGB(248, 248, 248)).color, 0xF8F8F8u);
  const Font font = CreatePointFont(80, L"Arial");
  EXPECT_EQ(font.pointSizeTenths, 80);
  EXPECT_EQ(font.face, L"Arial");

  Surface s(7, 5);
  ASSERT_EQ(s.Width(), 7);
  ASSERT_EQ(s.Height(), 5);
  EXPECT_EQ(Mismatches(s, [](int, int) { return kWhite; }), "");

  // A fresh surface outlines in black 1-pixel and fills white: mark the interior first so the white
  // brush is visible.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) s.SetPixel(x, y, kBrush);
  s.Rectangle(1, 1, 6, 4);
  const Box outer{1, 1, 6, 4}, inner{2, 2, 5, 3};
  EXPECT_EQ(
      Mismatches(s, [&](int x, int y) { return inner.Has(x, y)   ? kWhite
                                               : outer.Has(x, y) ? COLORREF{0}
                                                                 : kBrush; }),
      "");

  EXPECT_EQ(s.SetTextColor(RGB(255, 255, 255)), 0u);
  EXPECT_EQ(s.SetTextColor(RGB(1, 1, 1)), RGB(255, 255, 255));
  EXPECT_EQ(s.SetBkMode(TRANSPARENT), OPAQUE);
  EXPECT_EQ(s.SetBkMode(12345), 0);  // refused
  EXPECT_EQ(s.SetBkMode(OPAQUE), TRANSPARENT);
}

TEST(GdiSurface, PixelAccessOutsideTheSurface) {
  Surface s(4, 3);
  s.SetPixel(3, 2, 0x123456);
  EXPECT_EQ(s.Bits()[2 * 4 + 3], 0x123456u);  // rows top to bottom
  EXPECT_EQ(s.Pixel(3, 2), 0x123456u);

  const std::vector<std::uint32_t> before(s.Bits(), s.Bits() + 12);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {4, 2}, {-5, -5}}) {
    SCOPED_TRACE(testing::Message() << "(" << x << "," << y << ")");
    EXPECT_EQ(s.Pixel(x, y), 0u);
    s.SetPixel(x, y, 0xABCDEF);
    EXPECT_EQ(std::vector<std::uint32_t>(s.Bits(), s.Bits() + 12), before);
  }
}

struct RectCase {
  const char* name;
  Pen pen;
  int l, t, r, b;
  Box penBox;   // covered by the outline (unless also in fillBox)
  Box fillBox;  // covered by the brush
};
// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class RectangleGeometry : public testing::TestWithParam<RectCase> {};

TEST_P(RectangleGeometry, CoversExactlyTheExpectedPixels) {
  const RectCase& c = GetParam();
  Surface s(20, 20);
  s.SelectObject(c.pen);
  s.SelectObject(CreateSolidBrush(kBrush));
  s.Rectangle(c.l, c.t, c.r, c.b);
  EXPECT_EQ(
      Mismatches(s, [&](int x, int y) { return c.fillBox.Has(x, y)  ? kBrush
                                               : c.penBox.Has(x, y) ? kPen
                                                                    : kWhite; }),
      "");
}

const Pen kNull = GetStockObject(NULL_PEN);
Pen PenOf(int width) { return CreatePen(PS_SOLID, width, kPen); }

INSTANTIATE_TEST_SUITE_P(
    Gdi, RectangleGeometry,
    testing::Values(RectCase{"Pen1", PenOf(1), 3, 4, 10, 12, {3, 4, 10, 12}, {4, 5, 9, 11}},
                    RectCase{"Pen0ActsAs1", PenOf(0), 3, 4, 10, 12, {3, 4, 10, 12}, {4, 5, 9, 11}},
                    RectCase{"NegativeWidthActsAs1", PenOf(-3), 3, 4, 10, 12, {3, 4, 10, 12}, {4, 5, 9, 11}},
                    RectCase{"NullPenStopsShort", kNull, 3, 4, 10, 12, {}, {3, 4, 9, 11}},
                    RectCase{"Pen2LeansOutward", PenOf(2), 3, 4, 10, 12, {2, 3, 10, 12}, {4, 5, 8, 10}},
                    RectCase{"Pen3Centred", PenOf(3), 3, 4, 10, 12, {2, 3, 11, 13}, {5, 6, 8, 10}},
                    RectCase{"Pen4SwallowsSmallInterior", PenOf(4), 5, 5, 8, 8, {3, 3, 9, 9}, {}},
                    RectCase{"SwappedBoth", PenOf(1), 10, 12, 3, 4, {3, 4, 10, 12}, {4, 5, 9, 11}},
                    RectCase{"SwappedXNullPen", kNull, 10, 4, 3, 12, {}, {3, 4, 9, 11}},
                    RectCase{"SinglePixel", PenOf(1), 5, 5, 6, 6, {5, 5, 6, 6}, {}},
                    RectCase{"TwoByTwoIsAllOutline", PenOf(1), 5, 5, 7, 7, {5, 5, 7, 7}, {}},
                    RectCase{"EmptyWidth", PenOf(1), 5, 5, 5, 9, {}, {}},
                    RectCase{"EmptyHeightWidePen", PenOf(2), 5, 5, 9, 5, {}, {}},
                    RectCase{"NullPenOnePixelWideFillsNothing", kNull, 5, 5, 6, 9, {}, {}},
                    // Clipping must not shift the geometry: the left and top edges fall outside, so the
                    // interior reaches column 0 and row 0.
                    RectCase{"ClippedTopLeft", PenOf(1), -3, -2, 5, 4, {-3, -2, 5, 4}, {-2, -1, 4, 3}},
                    RectCase{"ClippedBottomRight", PenOf(1), 15, 16, 30, 30, {15, 16, 30, 30}, {16, 17, 29, 29}},
                    RectCase{"ClippedWidePen", PenOf(2), -1, 18, 22, 25, {-2, 17, 22, 25}, {0, 19, 20, 23}},
                    RectCase{"NullPenBeyondAllEdges", kNull, -5, -5, 40, 40, {}, {0, 0, 20, 20}},
                    RectCase{"EntirelyOutside", PenOf(3), 25, 2, 30, 8, {}, {}}),
    [](const testing::TestParamInfo<RectCase>& info) { return std::string(info.param.name); });

// The live view's graph: a 557 x 50 surface, the track with a 2-pixel pen, then the text strip
// with the null pen passing right + 1 and bottom + 1 to reach the surface's last column and row.
TEST(GdiLiveViewGeometry, TrackAndTextStripMeetWithoutGapOrOverlap) {
  constexpr int kBW = 557, kBH = 50;
  constexpr COLORREF kOutline = RGB(32, 32, 32), kTrack = RGB(184, 184, 184), kStrip = RGB(248, 248, 248);
  const Box strip{0, 30, 557, 50};

  Surface s(kBW, kBH);
  s.SelectObject(GetStockObject(NULL_PEN));
  s.SelectObject(CreateSolidBrush(kStrip));
  s.Rectangle(0, kBH - 20, kBW + 1, kBH + 1);
  EXPECT_EQ(Mismatches(s, [&](int x, int y) { return strip.Has(x, y) ? kStrip : kWhite; }), "");

  s.SelectObject(CreatePen(PS_SOLID, 2, kOutline));
  s.SelectObject(CreateSolidBrush(kTrack));
  s.Rectangle(1, 1, kBW, kBH - 20);
  const Box trackInterior{2, 2, 555, 28};
  EXPECT_EQ(Mismatches(s,
                       [&](int x, int y) {
                         return strip.Has(x, y) ? kStrip : trackInterior.Has(x, y) ? kTrack : kOutline;
                       }),
            "");
}

struct BlitCase {
  int x, y, w, h, sx, sy;
};
void PrintTo(const BlitCase& c, std::ostream* os) {
  *os << "(" << c.x << "," << c.y << ") " << c.w << "x" << c.h << " from (" << c.sx << "," << c.sy << ")";
}

class BitBltClipping : public testing::TestWithParam<BlitCase> {};

TEST_P(BitBltClipping, CopiesOnlyWhereBothSurfacesExist) {
  const BlitCase& c = GetParam();
  Surface src(6, 5);
  const auto srcValue = [](int x, int y) { return static_cast<COLORREF>(0x010000 + y * 16 + x); };
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) src.SetPixel(x, y, srcValue(x, y));

  Surface dst(8, 7);
  dst.BitBlt(c.x, c.y, c.w, c.h, src, c.sx, c.sy);
  EXPECT_EQ(Mismatches(dst,
                       [&](int x, int y) {
                         const int fx = x - c.x + c.sx, fy = y - c.y + c.sy;
                         const bool inBlock = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                         const bool inSrc = fx >= 0 && fx < 6 && fy >= 0 && fy < 5;
                         return inBlock && inSrc ? srcValue(fx, fy) : kWhite;
                       }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Gdi, BitBltClipping,
                         testing::Values(BlitCase{1, 1, 3, 2, 2, 1},      // inside both
                                         BlitCase{-2, -1, 5, 4, 0, 0},    // off the destination's top left
                                         BlitCase{5, 5, 6, 6, 0, 0},      // off the destination's bottom right
                                         BlitCase{2, 2, 4, 4, -1, -2},    // source starts before its surface
                                         BlitCase{0, 0, 8, 7, 3, 2},      // source runs past its surface
                                         BlitCase{-1, 4, 10, 10, -2, 1},  // clipped on both surfaces at once
                                         BlitCase{0, 0, 0, 5, 0, 0},      // zero width
                                         BlitCase{3, 3, -3, -3, 0, 0},    // negative size
                                         BlitCase{9, 0, 4, 4, 0, 0}));    // misses the destination

TEST(GdiBitBlt, OverlappingCopyOntoItselfUsesTheOriginalPixels) {
  // Down and right, so a row-by-row copy from the top would re-read rows it already overwrote.
  Surface s(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) s.SetPixel(x, y, static_cast<COLORREF>(10 * y + x));
  s.BitBlt(1, 1, 3, 3, s, 0, 0);
  const std::vector<std::uint32_t> want{0,  1,  2,  3,   //
                                        10, 0,  1,  2,   //
                                        20, 10, 11, 12,  //
                                        30, 20, 21, 22};
  EXPECT_EQ(std::vector<std::uint32_t>(s.Bits(), s.Bits() + 16), want);
}

// Records what the rasterizer was handed and marks the surface, to show it gets the real surface.
class RecordingRasterizer : public TextRasterizer {
 public:
  void DrawText(Surface& surface, const TextOp& op) override {
    surfaces.push_back(&surface);
    ops.push_back(op);
    surface.SetPixel(0, 0, 0x00FF00);
  }
  std::vector<Surface*> surfaces;
  std::vector<TextOp> ops;
};

void ExpectSameOp(const TextOp& got, const TextOp& want) {
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.rect, want.rect);
  EXPECT_EQ(got.format, want.format);
  EXPECT_EQ(got.color, want.color);
  EXPECT_EQ(got.font.face, want.font.face);
  EXPECT_EQ(got.font.pointSizeTenths, want.font.pointSizeTenths);
}

TEST(GdiDrawText, RecordsStateAtCallTimeAndHandsEachOpToTheRasterizer) {
  RecordingRasterizer raster;
  Surface s(40, 30, &raster);
  s.SetBkMode(TRANSPARENT);
  s.SelectObject(CreatePointFont(80, L"Arial"));
  s.DrawText(L"End", Rect{10, 30, 60, 51}, DT_RIGHT | DT_SINGLELINE | DT_VCENTER);
  s.SetTextColor(RGB(255, 255, 255));
  s.SelectObject(CreatePointFont(120, L"Arial"));
  s.DrawText(L" 0", Rect{1, 1, 555, 29}, DT_LEFT | DT_SINGLELINE | DT_VCENTER);

  const std::vector<TextOp> want{
      {L"End", Rect{10, 30, 60, 51}, DT_RIGHT | DT_SINGLELINE | DT_VCENTER, RGB(0, 0, 0), {L"Arial", 80}},
      {L" 0", Rect{1, 1, 555, 29}, DT_LEFT | DT_SINGLELINE | DT_VCENTER, RGB(255, 255, 255), {L"Arial", 120}}};
  ASSERT_EQ(s.TextOps().size(), 2u);
  ASSERT_EQ(raster.ops.size(), 2u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameOp(s.TextOps()[i], want[i]);
    ExpectSameOp(raster.ops[i], want[i]);
    EXPECT_EQ(raster.surfaces[i], &s);
  }
  EXPECT_EQ(s.Pixel(0, 0), 0x00FF00u);

  // Without a rasterizer the text is still recorded and no pixel changes.
  Surface bare(5, 5);
  bare.DrawText(L"(!)", Rect{0, 0, 24, 24}, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
  ASSERT_EQ(bare.TextOps().size(), 1u);
  EXPECT_EQ(bare.TextOps()[0].text, L"(!)");
  EXPECT_EQ(bare.TextOps()[0].format, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
  EXPECT_EQ(Mismatches(bare, [](int, int) { return kWhite; }), "");
}

TEST(GdiBitBlt, TextOpsFollowThePixelsIntoTheDestination) {
  Surface src(30, 30);
  src.SetTextColor(RGB(9, 8, 7));
  src.SelectObject(CreatePointFont(110, L"Arial"));
  src.DrawText(L"+", Rect{0, 0, 24, 24}, DT_CENTER);
  src.SelectObject(CreatePointFont(80, L"Arial"));
  src.DrawText(L"Rest", Rect{5, 2, 55, 23}, DT_LEFT | DT_VCENTER);

  Surface dst(100, 100);
  dst.DrawText(L"already here", Rect{1, 2, 3, 4}, DT_RIGHT);
  dst.BitBlt(40, 20, 24, 24, src, 3, 4);  // moves by (37, 16)

  const std::vector<TextOp> want{{L"already here", Rect{1, 2, 3, 4}, DT_RIGHT, 0, {}},
                                 {L"+", Rect{37, 16, 61, 40}, DT_CENTER, RGB(9, 8, 7), {L"Arial", 110}},
                                 {L"Rest", Rect{42, 18, 92, 39}, DT_LEFT | DT_VCENTER, RGB(9, 8, 7), {L"Arial", 80}}};
  ASSERT_EQ(dst.TextOps().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameOp(dst.TextOps()[i], want[i]);
  }
  ASSERT_EQ(src.TextOps().size(), 2u);
  EXPECT_EQ(src.TextOps()[0].rect, (Rect{0, 0, 24, 24}));

  // Onto itself: the texts painted over go, the copied ones come, moved.
  src.BitBlt(2, 1, 10, 10, src, 0, 0);
  ASSERT_EQ(src.TextOps().size(), 2u);
  EXPECT_EQ(src.TextOps()[0].rect, (Rect{2, 1, 26, 25}));
  EXPECT_EQ(src.TextOps()[1].rect, (Rect{7, 3, 57, 24}));
}

// A frame blitted again and again leaves each of its texts once, at its place; a text outside the
// copied block stays behind, and a fill over a text's whole rectangle paints it over.
TEST(GdiBitBlt, EachTextOnceAfterRepeatedFrames) {
  Surface client(200, 100);
  for (int frame = 0; frame < 3; ++frame) {
    Surface graph(50, 30);
    graph.DrawText(L"Rest", Rect{5, 10, 45, 30}, DT_LEFT);
    graph.DrawText(L"far away", Rect{60, 10, 90, 30}, DT_LEFT);
    client.BitBlt(10, 10, 50, 30, graph, 0, 0);
  }
  ASSERT_EQ(client.TextOps().size(), 1u);
  EXPECT_EQ(client.TextOps()[0].text, L"Rest");
  EXPECT_EQ(client.TextOps()[0].rect, (Rect{15, 20, 55, 40}));

  Surface box(24, 24);
  box.SelectObject(GetStockObject(NULL_PEN));
  box.DrawText(L"-", Rect{0, 0, 24, 24}, DT_CENTER);
  box.Rectangle(0, 0, 24, 24);  // the null pen fills 23 x 23: the text is not wholly painted over
  EXPECT_EQ(box.TextOps().size(), 1u);
  box.Rectangle(0, 0, 25, 25);
  EXPECT_TRUE(box.TextOps().empty());
  box.DrawText(L"+", Rect{0, 0, 24, 24}, DT_CENTER);
  box.SelectObject(CreatePen(PS_SOLID, 1, RGB(32, 32, 32)));
  box.Rectangle(0, 0, 24, 24);
  box.DrawText(L"(!)", Rect{0, 0, 24, 24}, DT_CENTER);
  ASSERT_EQ(box.TextOps().size(), 1u);
  EXPECT_EQ(box.TextOps()[0].text, L"(!)");
}

}  // namespace
}  // namespace platform
