// The tool's dialog in the real Qt window, made the way the program makes it (CreateWindowHost),
// run offscreen: layout, texts, keys, timers and the close request end to end, and a screenshot.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/dialog_template.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_translate.h"
#include "platform/window_backend.h"
#include "app/zelvane_dlg.h"
#include "template_rects.h"

namespace {

using namespace platform;

using DialogUnderTest = CZelvaneDlg;

// Controls whose text the tool leaves as the resource has it when no unit is connected.
bool KeepsResourceText(int id) {
  switch (id) {
    case 1011:
    case 1012:
    case 1013:
    case 1014:
    case 1015:
    case 1016:
    case 1017:  // labels, reset at start
    case 1003:
    case 1004:
    case 1005:
    case 1022:
    case 1023:  // the step layout
    case 1024:  // the switch prompt
      return false;
    default:
      return true;
  }
}

// Watches the dialog's entry points without changing what they do.
template <class Dialog>
class Probe final : public Dialog {
 public:
  int closes = 0;
  int paints = 0;
  std::set<UINT_PTR> timers;
  int keyMessages = 0;

  void OnClose() override {
    ++closes;
    Dialog::OnClose();
  }
  void OnPaint() override {
    ++paints;
    Dialog::OnPaint();
  }
  void OnTimer(UINT_PTR id) override {
    timers.insert(id);
    Dialog::OnTimer(id);
  }
  bool PreTranslateMessage(const Msg& msg) override {
    if (msg.message == WM_KEYDOWN) ++keyMessages;
    return Dialog::PreTranslateMessage(msg);
  }
};

QString ScreenshotPath() {
  const QByteArray env = qgetenv("HBCAL_SCREENSHOT");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  return QStringLiteral(HBCAL_QT_TEST_BINARY_DIR "/screenshot.png");
}

TEST(QtSmoke, TheDialogRunsInARealWindow) {
  int argc = 1;
  char name[] = "qt_smoke_test";
  char* argv[] = {name, nullptr};
  std::unique_ptr<DialogHost> host = CreateWindowHost(argc, argv);
  ASSERT_NE(QApplication::instance(), nullptr);
  auto* qtHost = dynamic_cast<QtDialogHost*>(host.get());
  ASSERT_NE(qtHost, nullptr);

  Probe<DialogUnderTest> dialog;
  dialog.Create(*host);
  QWidget* window = qtHost->Window();
  ASSERT_NE(window, nullptr);
  qtHost->Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  const DialogTemplate& tmpl = MainDialogTemplate();
  // The dialog may lengthen the caption (a version, say) but keeps the tool's name first.
  const std::wstring title = host->GetWindowTitle();
  EXPECT_EQ(title.rfind(tmpl.caption, 0), 0u) << QString::fromStdWString(title).toStdString();
  EXPECT_EQ(window->windowTitle().toStdWString(), title);

  EXPECT_EQ(window->size(), QSize(772, 320));
  EXPECT_EQ(host->GetClientRect(), (Rect{0, 0, 772, 320}));
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(host->GetWindowRect(kDialogId), (Rect{origin.x() - kFrameLeft, origin.y() - kFrameTop,
                                                  origin.x() + 772 + kFrameRight, origin.y() + 320 + kFrameBottom}));

  for (std::size_t i = 0; i < tmpl.items.size(); ++i) {
    const DialogItem& item = tmpl.items[i];
    SCOPED_TRACE(QString::fromStdWString(item.text).toStdString());
    QWidget* w = qtHost->ItemWidget(i);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget(), window);
    EXPECT_EQ(w->geometry(), ConvertedRect(item));
    if (item.id < 0) continue;
    ASSERT_TRUE(host->HasControl(item.id));
    if (KeepsResourceText(item.id)) {
      EXPECT_EQ(host->GetWindowText(item.id), item.text);
    }
    const QRect screen = ConvertedRect(item).translated(origin);
    EXPECT_EQ(host->GetWindowRect(item.id),
              (Rect{screen.left(), screen.top(), screen.left() + screen.width(), screen.top() + screen.height()}));
  }

  // The tool's own texts after start-up without a unit.
  EXPECT_EQ(host->GetWindowText(1012), L"Top(rest): ---");
  EXPECT_EQ(host->GetWindowText(1005), L"1- Calibrate Sequential");
  EXPECT_FALSE(host->IsWindowVisible(1003));
  EXPECT_FALSE(host->IsWindowEnabled(1005));

  // The timers run. Device notifications may restart the connection check's timer, so allow it a
  // few periods.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.timers.count(1) == 1 && dialog.timers.count(2) == 1; }, 3000))
      << "poll and connection check ticks";
  EXPECT_GE(dialog.paints, 1);
  const QImage shot = window->grab().toImage();
  // The live view draws over the "Analog Axis" box: its grey track, the light strip below it.
  EXPECT_EQ(shot.pixelColor(22 + 100, 40 + 15), QColor(184, 184, 184));
  EXPECT_EQ(shot.pixelColor(22 + 100, 40 + 40), QColor(248, 248, 248));
  EXPECT_EQ(shot.pixelColor(22 + 28 + 12, 138 + 4), QColor(80, 80, 80)) << "an idle button box";

  const QString path = ScreenshotPath();
  EXPECT_TRUE(shot.save(path)) << path.toStdString();

  // Escape and Enter reach the dialog and leave the window open.
  const int keysBefore = dialog.keyMessages;
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  QTest::keyClick(window->windowHandle(), Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(dialog.keyMessages, keysBefore + 2);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(qtHost->Ended());

  // The close box: OnClose, whose default ends the modal run with IDCANCEL.
  QTimer::singleShot(100, window->windowHandle(), [window] { window->windowHandle()->close(); });
  const int result = host->RunModalLoop();
  EXPECT_EQ(dialog.closes, 1);
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
