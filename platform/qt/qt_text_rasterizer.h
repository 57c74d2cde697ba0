#pragma once
// Real glyphs for the drawing surfaces of the Qt back end. Qt lays out and rasterizes the text;
// the pixels land in our own surface, so the dialog's drawing code never sees Qt. A text drawn
// again on the same background reuses its earlier pixels: laying out the live view's labels every
// frame was the largest part of an idle frame, and the idle program now stays under 1 % of a core
// (figures in docs/performance.md).
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "platform/gdi.h"

class QRect;

namespace platform::qt {

// Pixel size of a point-size font on the 96-dpi screen the dialog's layout assumes.
int FontPixelSize(int pointSizeTenths);

class QtTextRasterizer final : public TextRasterizer {
 public:
  // One line in op.rect, clipped to it, transparent background, antialiased against what the
  // surface holds there.
  void DrawText(Surface& surface, const TextOp& op) override;

  // What is kept, in pixels, before and after together: 8 MB. Texts that keep changing (the test
  // bar's value has a large rectangle and a new text at each lever position) would otherwise pile
  // up; when the next one does not fit, everything kept goes.
  static constexpr std::size_t kMaxKeptPixels = std::size_t{2} << 20;
  std::size_t KeptPixels() const { return keptPixels_; }

 private:
  // The live view draws the same texts on the same backgrounds frame after frame, and laying out
  // and rasterizing glyphs is most of a frame's cost. A text drawn where the pixels beneath are
  // exactly those of an earlier draw with the same text, font, colour, format and rectangle gets
  // that draw's result, which is what drawing it again would give.
  using Key = std::tuple<std::wstring, std::wstring, int, COLORREF, unsigned, int, int, int, int, int, int>;
  struct Drawn {
    std::vector<std::uint32_t> before;  // the clipped rectangle's pixels, row by row
    std::vector<std::uint32_t> after;
  };
  void Rasterize(Surface& surface, const TextOp& op, const QRect& clip);  // clip: op.rect within the surface
  std::map<Key, Drawn> drawn_;
  std::size_t keptPixels_ = 0;
};

}  // namespace platform::qt
