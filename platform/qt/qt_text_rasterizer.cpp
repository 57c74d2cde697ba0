/*
 * Draws one line of text into a Surface through Qt and keeps the pixels of its area from before
 * and after the draw. DrawText clips the rectangle to the surface, looks the request up, and
 * either copies the kept result back or has Rasterize paint into the surface's own memory. drawn_
 * and keptPixels_ have to change together, so that the count matches what the map holds.
 */
#include "platform/qt/qt_text_rasterizer.h"

#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <algorithm>
#include <cmath>

namespace platform::qt {

// A point is 1/72 inch, so 90 tenths are 9 points and give 9 * 96 / 72 = 12 pixels. Fractions
// round to the nearest pixel: 80 tenths come to 10.67 and give 11.
int FontPixelSize(int pointSizeTenths) { return static_cast<int>(std::lround(pointSizeTenths / 10.0 * 96.0 / 72.0)); }

namespace {

QRect ClipOf(const Surface& surface, const TextOp& op) {
  const QRect target(op.rect.left, op.rect.top, op.rect.Width(), op.rect.Height());
  return target.intersected(QRect(0, 0, surface.Width(), surface.Height()));
}

std::vector<std::uint32_t> PixelsIn(const Surface& surface, const QRect& clip) {
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(clip.width()) * static_cast<std::size_t>(clip.height()));
  for (int y = clip.top(); y <= clip.bottom(); ++y) {
    const std::uint32_t* row = surface.Bits() + static_cast<std::ptrdiff_t>(y) * surface.Width();
    // QRect's right() and bottom() are the last column and row inside, hence the + 1 here and the
    // <= in the loop: left 10 and width 5 copy columns 10 to 14.
    pixels.insert(pixels.end(), row + clip.left(), row + clip.right() + 1);
  }
  return pixels;
}

// Whether the surface holds exactly pixels (row by row) inside clip.
bool Holds(const Surface& surface, const QRect& clip, const std::vector<std::uint32_t>& pixels) {
  if (pixels.size() != static_cast<std::size_t>(clip.width()) * static_cast<std::size_t>(clip.height())) return false;
  const std::uint32_t* expected = pixels.data();
  for (int y = clip.top(); y <= clip.bottom(); ++y, expected += clip.width()) {
    const std::uint32_t* row = surface.Bits() + static_cast<std::ptrdiff_t>(y) * surface.Width() + clip.left();
    if (!std::equal(row, row + clip.width(), expected)) return false;
  }
  return true;
}

}  // namespace

void QtTextRasterizer::DrawText(Surface& surface, const TextOp& op) {
  const QRect clip = ClipOf(surface, op);
  if (clip.isEmpty() || op.text.empty()) return;
  Key key{op.text,     op.font.face,  op.font.pointSizeTenths, op.color,        op.format,       op.rect.left,
          op.rect.top, op.rect.right, op.rect.bottom,          surface.Width(), surface.Height()};
  const auto found = drawn_.find(key);
  if (found != drawn_.end() && Holds(surface, clip, found->second.before)) {
    const std::uint32_t* from = found->second.after.data();
    for (int y = clip.top(); y <= clip.bottom(); ++y, from += clip.width()) {
      std::copy(from, from + clip.width(),
                surface.Bits() + static_cast<std::ptrdiff_t>(y) * surface.Width() + clip.left());
    }
    return;
  }
  // Taken first, since Rasterize overwrites these pixels in place.
  std::vector<std::uint32_t> before = PixelsIn(surface, clip);
  Rasterize(surface, op, clip);
  Drawn now{std::move(before), PixelsIn(surface, clip)};
  const std::size_t pixels = now.before.size() + now.after.size();
  // The key is known but the background has changed. emplace would leave an existing entry as it
  // is, so the old one goes first, its sizes subtracted while found is still valid.
  if (found != drawn_.end()) {
    keptPixels_ -= found->second.before.size() + found->second.after.size();
    drawn_.erase(found);
  }
  // A text too big on its own is drawn but not kept; returning here spares the other entries from
  // the clear below.
  if (pixels > kMaxKeptPixels) return;
  if (keptPixels_ + pixels > kMaxKeptPixels) {
    drawn_.clear();
    keptPixels_ = 0;
  }
  keptPixels_ += pixels;
  drawn_.emplace(std::move(key), std::move(now));
}

void QtTextRasterizer::Rasterize(Surface& surface, const TextOp& op, const QRect& clip) {
  const int width = surface.Width();
  const int height = surface.Height();
  const QRect target(op.rect.left, op.rect.top, op.rect.Width(), op.rect.Height());

  // The surface keeps 0x00RRGGBB while Qt's RGB32 means 0xFFRRGGBB, and blending text writes the
  // top byte: make it opaque where the glyphs may land, and clear it again afterwards.
  auto setTopByte = [&](bool opaque) {
    for (int y = clip.top(); y <= clip.bottom(); ++y) {
      std::uint32_t* row = surface.Bits() + static_cast<std::ptrdiff_t>(y) * width;
      for (int x = clip.left(); x <= clip.right(); ++x) {
        row[x] = opaque ? (row[x] | 0xFF000000u) : (row[x] & 0x00FFFFFFu);
      }
    }
  };
  setTopByte(true);
  {
    // The image wraps the surface's memory without a copy, so the painter writes straight into it.
    // The block ends the painter, then the image, before the top bytes are cleared.
    QImage image(reinterpret_cast<uchar*>(surface.Bits()), width, height, static_cast<qsizetype>(width) * 4,
                 QImage::Format_RGB32);
    QPainter painter(&image);
    QFont font(QString::fromStdWString(op.font.face.empty() ? std::wstring(L"Arial") : op.font.face));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(std::max(1, FontPixelSize(op.font.pointSizeTenths)));
    painter.setFont(font);
    painter.setPen(QColor(GetRValue(op.color), GetGValue(op.color), GetBValue(op.color)));
    painter.setClipRect(clip);

    int flags = Qt::TextSingleLine;
    if (op.format & DT_CENTER) {
      flags |= Qt::AlignHCenter;
    } else if (op.format & DT_RIGHT) {
      flags |= Qt::AlignRight;
    } else {
      flags |= Qt::AlignLeft;
    }
    flags |= (op.format & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
    // Aligned within the whole rectangle, not within clip, so a text partly off the surface keeps
    // its place and is merely cut.
    painter.drawText(target, flags, QString::fromStdWString(op.text));
  }
  setTopByte(false);
}

}  // namespace platform::qt
