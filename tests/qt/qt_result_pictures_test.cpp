// The OK and FAIL pictures in the real window, shown and hidden by a dialog the way the tool does:
// each at its template place, the whole 130 x 55 picture in its own colours, one at a time.
#include <gtest/gtest.h>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QWidget>
#include <string>

#include "platform/qt/qt_dialog_host.h"
#include "stand_in_dialog.h"
#include "template_rects.h"

namespace {

using namespace platform;

enum class Hue { Green, Red };

bool Is(Hue hue, QColor c) {
  const int main = hue == Hue::Green ? c.green() : c.red();
  const int other = hue == Hue::Green ? c.red() : c.green();
  return main > other + 80 && main > c.blue() + 80;
}

TEST(QtResultPictures, TheShownPictureFillsItsTemplatePlaceInItsColours) {
  struct Case {
    int shown;
    int hidden;
    Hue hue;
  };
  const Case cases[] = {{1026, 1027, Hue::Green}, {1027, 1026, Hue::Red}, {1026, 1027, Hue::Green}};

  QtDialogHost host(QtHostOptions{"", false, false, false});
  StandInDialog dialog;
  dialog.Create(host);
  host.Show();
  QWidget* window = host.Window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  for (const Case& c : cases) {
    SCOPED_TRACE("shown " + std::to_string(c.shown));
    dialog.ShowWindow(c.hidden, false);
    dialog.ShowWindow(c.shown, true);
    QTest::qWait(20);
    ASSERT_TRUE(dialog.IsWindowVisible(c.shown));
    ASSERT_FALSE(dialog.IsWindowVisible(c.hidden));

    const QRect place = host.Widget(c.shown)->geometry();
    EXPECT_EQ(place, ConvertedRect(ItemById(c.shown)));
    EXPECT_EQ(place, QRect(612, 212, 130, 55)) << "87 x 34 dialog units at 408, 131";
    EXPECT_TRUE(host.Widget(c.shown)->isVisible());

    // What the window shows there: the picture's colour to its corners, its white word inside,
    // and neither just outside.
    const QImage shot = window->grab().toImage();
    for (const QPoint p : {place.topLeft(), place.topRight(), place.bottomLeft(), place.bottomRight(),
                           place.topLeft() + QPoint(64, 2)}) {
      EXPECT_TRUE(Is(c.hue, shot.pixelColor(p)))
          << p.x() << "," << p.y() << " " << shot.pixelColor(p).name().toStdString();
    }
    int white = 0;
    for (int y = place.top(); y <= place.bottom(); ++y)
      for (int x = place.left(); x <= place.right(); ++x) white += shot.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
    EXPECT_GT(white, 200) << "the word";
    for (const QPoint p : {place.topLeft() - QPoint(1, 1), place.bottomRight() + QPoint(1, 1)}) {
      EXPECT_FALSE(Is(Hue::Green, shot.pixelColor(p)) || Is(Hue::Red, shot.pixelColor(p))) << p.x() << "," << p.y();
    }
  }
}

}  // namespace
