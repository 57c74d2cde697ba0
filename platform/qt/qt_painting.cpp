// Painting: the window system's requests to paint become OnPaint, and the dialog's blits land on a
// canvas above the controls. The dialog blits its whole frame every 30 ms poll tick and most frames
// repeat what is on screen, so the blit compares with what the canvas holds and repaints only the
// rectangle around the pixels that changed: repainting the whole block each time was most of the
// idle program's CPU. With it the program without a unit uses 0.82 % of a core (goal 1 %) and a Qt
// frame, repaints included, takes 27-121 us at the median and at most 230 us at p99 (goal 2 ms);
// docs/performance.md has the figures and how they were taken.
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtGui/QWindow>
#include <algorithm>
#include <cstdint>

#include "platform/cdialogex.h"
#include "platform/qt/qt_host_impl.h"

namespace platform {

// What has been blitted into the client area, above the controls. Pixels never blitted stay
// transparent, so the controls beneath show through everywhere else.
class Canvas final : public QWidget {
 public:
  explicit Canvas(QWidget* parent, QSize size) : QWidget(parent), image_(size, QImage::Format_ARGB32_Premultiplied) {
    image_.fill(Qt::transparent);
    setGeometry(QRect(QPoint(0, 0), size));
    // The dialog hit-tests the client area itself; clicks and moves pass through to the window.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  QImage& Image() { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    for (const QRect& r : event->region()) painter.drawImage(r.topLeft(), image_, r);
  }

 private:
  QImage image_;
};

namespace {

// The window system's own requests to paint (the window shown, uncovered, restored) reach the
// native window as expose events; repaints that our own blits cause do not, which is what keeps
// OnPaint -> BitBlt -> repaint from feeding itself.
class ExposeFilter final : public QObject {
 public:
  explicit ExposeFilter(QtDialogHost::Impl& impl) : impl_(impl) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Expose || event->type() == QEvent::Paint) impl_.OnExpose();
    return false;
  }

 private:
  QtDialogHost::Impl& impl_;
};

}  // namespace

void QtDialogHost::Impl::CreateCanvas(QSize client) {
  canvas = new Canvas(window, client);
  canvas->raise();
}

void QtDialogHost::Impl::WatchExposure() {
  exposeFilter = std::make_unique<ExposeFilter>(*this);
  window->windowHandle()->installEventFilter(exposeFilter.get());
}

void QtDialogHost::Impl::OnExpose() {
  if (paintQueued || window == nullptr) return;
  paintQueued = true;
  // After the expose has been handled and the controls painted, as WM_PAINT comes after the
  // window has been uncovered.
  QMetaObject::invokeMethod(
      window,
      [this] {
        paintQueued = false;
        if (dialog != nullptr && !ended && window->isVisible() && window->windowHandle() != nullptr &&
            window->windowHandle()->isExposed()) {
          dialog->OnPaint();
        }
      },
      Qt::QueuedConnection);
}

Surface QtDialogHost::CreateCompatibleSurface(int width, int height) {
  return Surface(width, height, &impl_->rasterizer);
}

void QtDialogHost::BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) {
  Impl& d = *impl_;
  if (d.canvas == nullptr || w <= 0 || h <= 0) return;
  QImage& image = d.canvas->Image();
  // The block, cut to the source's pixels and then to the client area.
  const QRect wanted(x, y, w, h);
  const QRect fromSource = QRect(0, 0, src.Width(), src.Height()).translated(x - sx, y - sy);
  const QRect dest = wanted.intersected(fromSource).intersected(image.rect());
  if (dest.isEmpty()) return;
  // Only what changed is repainted: most frames redraw what is already there, and a repaint
  // costs the window system far more than the comparison.
  QRect changed;
  for (int row = dest.top(); row <= dest.bottom(); ++row) {
    auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(row));
    const std::uint32_t* in = src.Bits() + static_cast<std::ptrdiff_t>(row - y + sy) * src.Width();
    std::uint32_t differs = 0;  // a loop without branches or stores, which the compiler vectorizes
    for (int col = dest.left(); col <= dest.right(); ++col) {
      differs |= out[col] ^ (0xFF000000u | (in[col - x + sx] & 0x00FFFFFFu));
    }
    if (differs == 0) continue;
    int first = dest.right();
    int last = dest.left();
    for (int col = dest.left(); col <= dest.right(); ++col) {
      const std::uint32_t pixel = 0xFF000000u | (in[col - x + sx] & 0x00FFFFFFu);
      if (out[col] == pixel) continue;
      out[col] = pixel;
      first = std::min(first, col);
      last = col;
    }
    changed |= QRect(first, row, last - first + 1, 1);  // the row differs somewhere
  }
  if (!changed.isEmpty()) d.canvas->update(changed);
}

}  // namespace platform
