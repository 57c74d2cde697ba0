// The drawing surface is our own pixel buffer so that the dialog's drawing code (liveview/) needs
// no Qt and runs the same on the headless back end, where tests read its pixels; a back end only
// rasterizes glyphs into it and shows what is blitted. Kept cheap on purpose: a whole live-view
// frame costs 18-49 us at the median and 33-91 us at p99 headless, inside a 30 ms poll (figures
// and how they were taken in docs/performance.md).
#include "platform/gdi.h"

#include <algorithm>
#include <utility>

namespace platform {

Pen CreatePen(int /*style: only PS_SOLID is ever asked for*/, int width, COLORREF color) {
  return Pen{false, width, color};
}

Pen GetStockObject(int nullPen) {
  // Anything but NULL_PEN falls back to what a fresh surface has selected, so a mistaken request
  // still draws visibly instead of silently hiding outlines.
  if (nullPen == NULL_PEN) return Pen{true, 1, 0};
  return Pen{};
}

Brush CreateSolidBrush(COLORREF color) { return Brush{color}; }

Font CreatePointFont(int pointSizeTenths, const std::wstring& face) { return Font{face, pointSizeTenths}; }

Surface::Surface(int width, int height, TextRasterizer* rasterizer)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0xFFFFFFu),
      rasterizer_(rasterizer) {}

void Surface::Reuse() {
  pen_ = Pen{};
  brush_ = Brush{};
  font_ = Font{};
  textColor_ = 0;
  bkMode_ = OPAQUE;
  textOps_.clear();
}

COLORREF Surface::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

void Surface::SetPixel(int x, int y, COLORREF c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] = c;
}

COLORREF Surface::SetTextColor(COLORREF c) { return std::exchange(textColor_, c); }

int Surface::SetBkMode(int mode) {
  // An unknown mode is refused with 0 and leaves the current one, so a typo cannot turn text
  // backgrounds into something no rasterizer understands.
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  return std::exchange(bkMode_, mode);
}

namespace {

// Clamps a half-open span to [0, limit). Coordinates arrive as long long because a wide pen or a
// blit offset near the int limits must not overflow before clipping.
std::pair<int, int> ClipSpan(long long from, long long to, int limit) {
  from = std::clamp<long long>(from, 0, limit);
  to = std::clamp<long long>(to, 0, limit);
  return {static_cast<int>(from), static_cast<int>(std::max(from, to))};
}

}  // namespace

void Surface::Fill(int left, int top, int right, int bottom, COLORREF c) {
  const auto [x0, x1] = ClipSpan(left, right, width_);
  const auto [y0, y1] = ClipSpan(top, bottom, height_);
  for (int y = y0; y < y1; ++y) {
    std::uint32_t* row = pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
    std::fill(row + x0, row + x1, c);
  }
}

// The outline path runs through the pixel centres of columns left and right - 1 and rows top and
// bottom - 1, which is why a 1-pixel pen yields a figure of exactly [left, right) x [top, bottom).
// A wider pen thickens every side of that path by the same rule, covering
// path - width / 2 .. path - width / 2 + width - 1: odd widths are centred, and even widths put the
// extra pixel on the smaller-coordinate side (outward on the left and top, inward on the right and
// bottom). That keeps a 2-pixel outline's figure ending at right and bottom, exactly like a 1-pixel
// one, so a band drawn from the bottom coordinate on neither overlaps it nor leaves a gap. The brush fills what the pen leaves of the
// 1-pixel interior. The null pen keeps GDI's rule that the fill stops one pixel short of right and
// bottom, which callers compensate for by passing right + 1 and bottom + 1.
void Surface::Rectangle(int left, int top, int right, int bottom) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  if (left == right || top == bottom) return;

  if (pen_.null) {
    PaintOverTexts(left, top, right - 1, bottom - 1);
    Fill(left, top, right - 1, bottom - 1, brush_.color);
    return;
  }

  const long long w = std::max(pen_.width, 1);
  const long long before = w / 2;      // pixels of a side on the outer side of the path
  const long long after = w - before;  // the path pixel and those on the inner side
  const long long pathL = left, pathR = static_cast<long long>(right) - 1;
  const long long pathT = top, pathB = static_cast<long long>(bottom) - 1;

  const long long outL = pathL - before, outR = pathR - before + w;
  const long long outT = pathT - before, outB = pathB - before + w;
  const long long inL = pathL + after, inR = pathR - before;
  const long long inT = pathT + after, inB = pathB - before;

  const auto fill = [this](long long l, long long t, long long r, long long b, COLORREF c) {
    const auto [x0, x1] = ClipSpan(l, r, width_);
    const auto [y0, y1] = ClipSpan(t, b, height_);
    Fill(x0, y0, x1, y1, c);
  };

  PaintOverTexts(outL, outT, outR, outB);
  // Paint the interior first, then the four bands over it: where the bands overlap on a small
  // figure the pen wins, as it does on screen.
  if (inL < inR && inT < inB) fill(inL, inT, inR, inB, brush_.color);
  fill(outL, outT, outR, pathT + after, pen_.color);  // top
  fill(outL, inB, outR, outB, pen_.color);            // bottom
  fill(outL, outT, pathL + after, outB, pen_.color);  // left
  fill(inR, outT, outR, outB, pen_.color);            // right
}

void Surface::PaintOverTexts(long long left, long long top, long long right, long long bottom) {
  // A figure over a text's whole rectangle paints its glyphs over too.
  std::erase_if(textOps_, [&](const TextOp& op) {
    return op.rect.left >= left && op.rect.right <= right && op.rect.top >= top && op.rect.bottom <= bottom;
  });
}

void Surface::DrawText(const std::wstring& text, const Rect& rect, unsigned format) {
  textOps_.push_back(TextOp{text, rect, format, textColor_, font_});
  // Hand the rasterizer a copy: it may draw further text into this surface, which would move the
  // vector's storage under a reference into it.
  if (rasterizer_ != nullptr) {
    const TextOp op = textOps_.back();
    rasterizer_->DrawText(*this, op);
  }
}

void Surface::BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) {
  // Destination = source + (dx, dy).
  const long long dx = static_cast<long long>(x) - sx;
  const long long dy = static_cast<long long>(y) - sy;

  if (w > 0 && h > 0) {
    // The requested block, cut to where the source has pixels, then to this surface.
    const auto [x0, x1] = ClipSpan(std::max<long long>(x, dx),
                                   std::min<long long>(static_cast<long long>(x) + w, dx + src.width_), width_);
    const auto [y0, y1] = ClipSpan(std::max<long long>(y, dy),
                                   std::min<long long>(static_cast<long long>(y) + h, dy + src.height_), height_);
    if (x0 < x1 && y0 < y1) {
      const auto rowOf = [](const std::vector<std::uint32_t>& px, int stride, long long row, long long col) {
        return px.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) +
               static_cast<std::size_t>(col);
      };
      const int n = x1 - x0;
      // Blitting a surface onto itself may overlap; staging the source block keeps SRCCOPY's
      // meaning of copying the pixels as they were before the call.
      std::vector<std::uint32_t> staged;
      const std::vector<std::uint32_t>* from = &src.pixels_;
      int stride = src.width_;
      long long fx = x0 - dx, fy = y0 - dy;
      if (&src == this) {
        staged.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(y1 - y0));
        for (int r = 0; r < y1 - y0; ++r) {
          const std::uint32_t* s = rowOf(pixels_, width_, fy + r, fx);
          std::copy(s, s + n, staged.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(n));
        }
        from = &staged;
        stride = n;
        fx = 0;
        fy = 0;
      }
      for (int r = 0; r < y1 - y0; ++r) {
        const std::uint32_t* s = rowOf(*from, stride, fy + r, fx);
        std::copy(s, s + n,
                  pixels_.data() + static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(width_) +
                      static_cast<std::size_t>(x0));
      }
    }
  }

  // The texts follow the pixels so that a check on the destination finds what was drawn into the
  // source, in destination coordinates, once: the texts the block paints over go, and those of
  // the source that reach into the copied block come.
  if (w <= 0 || h <= 0) return;
  const auto overlaps = [](const Rect& r, long long l, long long t, long long rr, long long b) {
    return r.left < rr && l < r.right && r.top < b && t < r.bottom;
  };
  const long long bx = x, by = y, bxr = bx + w, byb = by + h;
  const std::vector<TextOp> moved = src.textOps_;  // src may be this surface
  std::erase_if(textOps_, [&](const TextOp& op) { return overlaps(op.rect, bx, by, bxr, byb); });
  for (TextOp op : moved) {
    if (!overlaps(op.rect, sx, sy, static_cast<long long>(sx) + w, static_cast<long long>(sy) + h)) continue;
    op.rect.left = static_cast<int>(op.rect.left + dx);
    op.rect.right = static_cast<int>(op.rect.right + dx);
    op.rect.top = static_cast<int>(op.rect.top + dy);
    op.rect.bottom = static_cast<int>(op.rect.bottom + dy);
    textOps_.push_back(std::move(op));
  }
}

}  // namespace platform
