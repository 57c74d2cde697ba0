#pragma once
// Real glyphs for the drawing surfaces of the Qt back end.
#include "platform/gdi.h"

namespace platform::qt {

// Pixel size of a point-size font on the 96-dpi screen the dialog's layout assumes.
int FontPixelSize(int pointSizeTenths);

class QtTextRasterizer final : public TextRasterizer {
 public:
  // One line in op.rect, clipped to it, transparent background, antialiased against what the
  // surface holds there.
  void DrawText(Surface& surface, const TextOp& op) override;
};

}  // namespace platform::qt
