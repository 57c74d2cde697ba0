#pragma once
// The drawing subset the live view uses: a compatible memory surface (a device context with its
// bitmap selected), solid pens and brushes, point-size fonts, Rectangle with GDI's pixel rules and
// single-line DrawText. Pixels live in our own buffer; glyphs are drawn by the back end's
// TextRasterizer, and every DrawText is also recorded so that tests can check text and placement.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

// 0x00RRGGBB.
using COLORREF = std::uint32_t;
constexpr COLORREF RGB(int r, int g, int b) {
  return (static_cast<std::uint32_t>(r & 0xFF) << 16) | (static_cast<std::uint32_t>(g & 0xFF) << 8) |
         static_cast<std::uint32_t>(b & 0xFF);
}
constexpr int GetRValue(COLORREF c) { return (c >> 16) & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return c & 0xFF; }

inline constexpr int PS_SOLID = 0;
inline constexpr int NULL_PEN = 8;
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

inline constexpr unsigned DT_LEFT = 0x0000;
inline constexpr unsigned DT_CENTER = 0x0001;
inline constexpr unsigned DT_RIGHT = 0x0002;
inline constexpr unsigned DT_VCENTER = 0x0004;
inline constexpr unsigned DT_SINGLELINE = 0x0020;

struct Pen {
  bool null = false;
  int width = 1;
  COLORREF color = 0;
};
struct Brush {
  COLORREF color = 0xFFFFFF;
};
struct Font {
  std::wstring face;
  int pointSizeTenths = 0;  // 80 = 8 point
};

Pen CreatePen(int style, int width, COLORREF color);
Pen GetStockObject(int nullPen);  // only NULL_PEN
Brush CreateSolidBrush(COLORREF color);
Font CreatePointFont(int pointSizeTenths, const std::wstring& face);

struct TextOp {
  std::wstring text;
  Rect rect;  // in the coordinates of the surface it was drawn on
  unsigned format = 0;
  COLORREF color = 0;
  Font font;
};

class Surface;

// Draws glyphs of one DrawText into a surface's pixels. The Qt back end renders real glyphs; the
// headless back end draws none and relies on the recorded TextOps.
class TextRasterizer {
 public:
  virtual ~TextRasterizer() = default;
  virtual void DrawText(Surface& surface, const TextOp& op) = 0;
};

class Surface {
 public:
  // A surface of width x height pixels, white, with a 1-pixel black pen, a white brush, black text
  // and an opaque background selected, as a fresh memory device context has.
  Surface(int width, int height, TextRasterizer* rasterizer = nullptr);

  // Back to a fresh surface's selections, with no texts, for a caller that paints every pixel
  // again: the pixels are left as they are rather than filled white once more.
  void Reuse();

  int Width() const { return width_; }
  int Height() const { return height_; }
  COLORREF Pixel(int x, int y) const;
  void SetPixel(int x, int y, COLORREF c);
  std::uint32_t* Bits() { return pixels_.data(); }  // rows top to bottom, 0x00RRGGBB
  const std::uint32_t* Bits() const { return pixels_.data(); }

  void SelectObject(const Pen& pen) { pen_ = pen; }
  void SelectObject(const Brush& brush) { brush_ = brush; }
  void SelectObject(const Font& font) { font_ = font; }
  COLORREF SetTextColor(COLORREF c);
  int SetBkMode(int mode);

  // GDI's Rectangle: the outline with the current pen, the interior with the current brush. With a
  // 1-pixel pen the figure covers [left, right) x [top, bottom). With the null pen only the
  // interior is filled, [left, right - 1) x [top, bottom - 1). A wider pen is centred on the
  // 1-pixel outline, reaching (width - 1) / 2 pixels inward... see gdi.cpp for the exact rule.
  void Rectangle(int left, int top, int right, int bottom);

  // One line of text in rect with DT_LEFT, DT_CENTER or DT_RIGHT, optionally DT_VCENTER; the
  // background is left as it is (the live view always sets TRANSPARENT).
  void DrawText(const std::wstring& text, const Rect& rect, unsigned format);

  // What DrawText drew and is still to be seen: a figure or a blit over a text removes it.
  const std::vector<TextOp>& TextOps() const { return textOps_; }

  // Copies w x h pixels from (sx, sy) of src to (x, y) of this surface, clipped to both (SRCCOPY).
  void BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy);

 private:
  void Fill(int left, int top, int right, int bottom, COLORREF c);  // [left, right) x [top, bottom), clipped
  void PaintOverTexts(long long left, long long top, long long right, long long bottom);

  int width_;
  int height_;
  std::vector<std::uint32_t> pixels_;
  TextRasterizer* rasterizer_;
  Pen pen_;
  Brush brush_;
  Font font_;
  COLORREF textColor_ = 0;
  int bkMode_ = OPAQUE;
  std::vector<TextOp> textOps_;
};

}  // namespace platform
