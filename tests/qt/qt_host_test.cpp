// The Qt window back end, one operation at a time, with a dialog that records what reaches it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QFontInfo>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPaintEvent>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStyle>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cdialogex.h"
#include "platform/dialog_template.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_text_rasterizer.h"
#include "platform/qt/qt_translate.h"
#include "template_rects.h"

// Readable colours in failure messages (found by argument-dependent lookup: QColor is global).
inline void PrintTo(const QColor& c, std::ostream* os) { *os << c.name().toStdString(); }

namespace {

using namespace platform;
namespace fs = std::filesystem;

// One mouse call as it reached the dialog. The QEvent type serves only as a tag that tells moves,
// presses and releases apart, so tests can search one ordered list. The flags are the MK_ mask and
// the point is in client coordinates.
struct MouseCall {
  QEvent::Type type;
  unsigned flags;
  Point point;
};

// The dialog under test. Its overrides note what the host delivers, and its knobs decide how it
// answers. A knob that matters while the window is built or first shown, such as endInInit or an
// onPaint hook, has to be set before Make, because OnInitDialog has already run by the time Make
// returns.
class Recorder : public CDialogEx {
 public:
  Recorder() : CDialogEx(IDD_ZELVANE_DIALOG) {}

  // Knobs.
  bool handleKeys = true;  // what PreTranslateMessage answers
  bool endOnClose = true;  // whether OnClose does the default processing
  // Makes OnInitDialog end the dialog with 77, a value that is neither IDOK nor IDCANCEL, so a run
  // returning 77 can only have got it from there.
  bool endInInit = false;
  // The hooks run after the call has been recorded, so a hook or a waiting test sees the list or
  // counter with the current call included.
  std::function<void(UINT_PTR)> onTimer;
  std::function<void()> onPaint;
  std::function<void(Point)> onMouseMove;

  // What reached the dialog.
  int inits = 0;
  int closes = 0;
  int paints = 0;
  int oks = 0;
  int cancels = 0;
  std::vector<Msg> keys;
  std::vector<UINT_PTR> ticks;
  std::vector<std::pair<unsigned, std::uintptr_t>> deviceChanges;
  std::vector<int> commands;
  // Grows in step with commands: entry i is the check state seen during command i, and push
  // buttons add an entry as well.
  std::vector<int> checkAtCommand;  // GetCheck of the control when its BN_CLICKED arrived
  std::vector<MouseCall> mouse;

  bool OnInitDialog() override {
    ++inits;
    if (endInInit) EndDialog(77);
    return true;
  }
  // The answer decides what the host does next. True means the dialog has dealt with the key, so
  // Enter and letters go no further, though Escape still reaches the focused control. False leaves
  // the default: Enter becomes OnOK, Escape becomes OnCancel, Tab moves the focus, and other keys
  // go to the control.
  bool PreTranslateMessage(const Msg& msg) override {
    keys.push_back(msg);
    return handleKeys;
  }
  void OnTimer(UINT_PTR id) override {
    ticks.push_back(id);
    if (onTimer) onTimer(id);
  }
  void OnPaint() override {
    ++paints;
    if (onPaint) onPaint();
  }
  // Without the base call the close request is only counted and the window stays open. With it the
  // dialog ends with IDCANCEL.
  void OnClose() override {
    ++closes;
    if (endOnClose) CDialogEx::OnClose();
  }
  bool OnDeviceChange(unsigned type, std::uintptr_t data) override {
    deviceChanges.emplace_back(type, data);
    return true;
  }
  // The check state is read here, during the call, because reading it afterwards could not show
  // whether the control changed before or after the dialog was told.
  void OnCommand(int id) override {
    commands.push_back(id);
    checkAtCommand.push_back(Host().GetCheck(id));
  }
  void OnMouseMove(unsigned flags, Point p) override {
    mouse.push_back({QEvent::MouseMove, flags, p});
    if (onMouseMove) onMouseMove(p);
  }
  void OnLButtonDown(unsigned flags, Point p) override { mouse.push_back({QEvent::MouseButtonPress, flags, p}); }
  void OnLButtonUp(unsigned flags, Point p) override { mouse.push_back({QEvent::MouseButtonRelease, flags, p}); }
  void OnOK() override {
    ++oks;
    CDialogEx::OnOK();
  }
  void OnCancel() override {
    ++cancels;
    CDialogEx::OnCancel();
  }
};

// A point of the client area, where a click lands on control id.
QPoint CentreOf(int id) { return ConvertedRect(ItemById(id)).center(); }

// Holds one dialog and one host per test. The host is declared after the dialog and so is
// destroyed before it, which means the dialog it reports to is still there while the window goes
// away. The window pointer is borrowed from the host and is valid only as long as the host lives.
class QtHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name so that tests do not see one another's units. For a
    // parameterised test gtest's name contains a slash and an index, which gives a nested path and
    // is why create_directories is used.
    unitsDir_ = fs::path(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()) /
                ("units-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(unitsDir_);
    // Replaces the mode whatever the umask gave, leaving access for the owner alone. The device
    // directory test builds on this: it adds group rights afterwards and expects the directory to
    // be ignored with a trace.
    fs::permissions(unitsDir_, fs::perms::owner_all, fs::perm_options::replace);
  }

  // Builds the window; options may be adjusted before.
  void Make(bool show = true) {
    // The host receives the options in its constructor on the next line, so a test that changes
    // them, as the device watcher test does, must do so before calling Make.
    options.unitsDir = unitsDir_.string();
    host = std::make_unique<QtDialogHost>(options);
    dialog.Create(*host);
    window = host->Window();
    ASSERT_NE(window, nullptr);
    if (show) {
      // Events are sent to the native window and several tests grab its pixels, so the window must
      // really be exposed before the test goes on. Tests that pass show=false check the state
      // before showing or let RunModalLoop show the window.
      host->Show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
  }

  // Events sent to the QWindow are routed by Qt to the focused widget or to the one under the
  // point, as real input is. Sending them to a widget directly would skip the routing that these
  // tests check. The handle is null until the widget has a native window.
  QWindow* Native() const { return window->windowHandle(); }
  QPoint Origin() const { return window->mapToGlobal(QPoint(0, 0)); }

  // The three switches start off and Make fills in the directory. Only the test that needs the
  // watcher turns watchDevices on.
  QtHostOptions options{"", false, false, false};
  fs::path unitsDir_;
  Recorder dialog;
  std::unique_ptr<QtDialogHost> host;
  QWidget* window = nullptr;
};

// --- The window and its controls ---

TEST_F(QtHostTest, WindowHasTheTemplatesCaptionFixedClientSizeAndNoMinimiseOrMaximiseBox) {
  Make();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quenmar Handbrake Calibration Tool"));
  EXPECT_EQ(host->GetWindowTitle(), MainDialogTemplate().caption);
  EXPECT_EQ(window->size(), QSize(772, 320));
  // Equal minimum and maximum sizes are what keep the user from resizing the window. Neither alone
  // would do.
  EXPECT_EQ(window->minimumSize(), QSize(772, 320));
  EXPECT_EQ(window->maximumSize(), QSize(772, 320));
  EXPECT_EQ(host->GetClientRect(), (Rect{0, 0, 772, 320}));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(window->isWindow());
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(qobject_cast<QDialog*>(window), nullptr) << "a QDialog would end itself on Escape";
  EXPECT_EQ(dialog.inits, 1);

  // kDialogId stands for the window itself in the calls that otherwise take a control id. It can
  // be given text, focus and visibility, yet HasControl answers false for it.
  host->SetWindowText(kDialogId, L"Other title");
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Other title"));
  EXPECT_EQ(host->GetWindowText(kDialogId), L"Other title");
}

TEST_F(QtHostTest, WindowRectangleIsTheClientAreaWidenedByTheFixedFrame) {
  Make();
  window->move(200, 150);
  // A move is carried out by the window system, so events have to run before the origin is read.
  // Reading it at once could give the old position.
  QTest::qWait(20);
  const QPoint o = Origin();
  // The frame is 8 pixels at the sides and bottom and 31 at the top, and right and bottom are
  // exclusive. With the client area at (200,150) the rectangle is (192,119) to (980,478).
  EXPECT_EQ(host->GetWindowRect(kDialogId), (Rect{o.x() - 8, o.y() - 31, o.x() + 772 + 8, o.y() + 320 + 8}));
  const QRect g = ConvertedRect(ItemById(1006));
  // A control has no frame, so its rectangle is just its place moved to the screen. With the
  // client area at (200,150) it is (210,161) to (790,261).
  EXPECT_EQ(host->GetWindowRect(1006), (Rect{o.x() + 10, o.y() + 11, o.x() + 10 + 580, o.y() + 11 + 100}));
  EXPECT_EQ(g, QRect(10, 11, 580, 100));
  EXPECT_EQ(host->GetWindowRect(4242), Rect{});
}

TEST_F(QtHostTest, EveryTemplateItemIsTheRightWidgetAtItsConvertedPlaceWithItsText) {
  Make();
  const DialogTemplate& tmpl = MainDialogTemplate();
  // The count is pinned so that the loop below cannot pass by visiting a template that has lost
  // items.
  ASSERT_EQ(tmpl.items.size(), 30u);
  const QPoint o = Origin();
  for (std::size_t i = 0; i < tmpl.items.size(); ++i) {
    const DialogItem& item = tmpl.items[i];
    SCOPED_TRACE(QString::fromStdWString(item.text).toStdString());
    QWidget* w = host->ItemWidget(i);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget(), window);
    EXPECT_EQ(w->geometry(), ConvertedRect(item));
    EXPECT_FALSE(w->isHidden());
    const QString text = QString::fromStdWString(item.text);
    switch (item.kind) {
      case ControlKind::GroupBox: {
        auto* box = qobject_cast<QGroupBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title(), text);
        // Qt hands a mouse event over such a widget to what lies beneath, here the window, which
        // passes it to the dialog. Without the attribute the group box would keep the moves and
        // presses over the graph drawn inside it.
        EXPECT_TRUE(w->testAttribute(Qt::WA_TransparentForMouseEvents));
        break;
      }
      case ControlKind::StaticLeft:
      case ControlKind::StaticCenter: {
        auto* label = qobject_cast<QLabel*>(w);
        ASSERT_NE(label, nullptr);
        // This item's template text separates its two lines with a line feed followed by a
        // carriage return, which the label shows as one break. Comparing with the raw text, as the
        // other labels do, would fail.
        if (item.id == 1024) {
          EXPECT_EQ(label->text(), QStringLiteral("SWITCH TO\nSEQUENTIAL"));
        } else {
          EXPECT_EQ(label->text(), text);
        }
        const Qt::Alignment h = item.kind == ControlKind::StaticCenter ? Qt::AlignHCenter : Qt::AlignLeft;
        EXPECT_EQ(label->alignment(), h | Qt::AlignTop);
        EXPECT_TRUE(w->testAttribute(Qt::WA_TransparentForMouseEvents));
        break;
      }
      case ControlKind::Edit: {
        auto* edit = qobject_cast<QLineEdit*>(w);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(), text);
        break;
      }
      case ControlKind::CheckBox: {
        auto* box = qobject_cast<QCheckBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), text);
        EXPECT_FALSE(box->isChecked());
        break;
      }
      case ControlKind::RadioButton: {
        auto* radio = qobject_cast<QRadioButton*>(w);
        ASSERT_NE(radio, nullptr);
        EXPECT_EQ(radio->text(), text);
        // Qt's default makes radio buttons with the same parent exclude one another. All controls
        // here are children of the one window, so the default would join every radio button into a
        // single group and uncheck some behind the dialog's back.
        EXPECT_FALSE(radio->autoExclusive());
        EXPECT_FALSE(radio->isChecked());
        break;
      }
      case ControlKind::PushButton: {
        auto* button = qobject_cast<QPushButton*>(w);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), text);
        // A focused QPushButton clicks itself on Enter when it is auto-default or default. With
        // both off, Enter stays a matter for the dialog.
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->isDefault());
        break;
      }
      case ControlKind::Bitmap: {
        auto* label = qobject_cast<QLabel*>(w);
        ASSERT_NE(label, nullptr);
        const QImage image = label->pixmap().toImage();
        EXPECT_EQ(image.size(), QSize(130, 55));
        EXPECT_EQ(image.size(), ConvertedRect(item).size()) << "the picture fills its control";
        // The pixel lies two in from the corner, on the background and clear of the word. The
        // margin of 80 between red and green tells the two pictures apart without fixing their
        // exact shades.
        const QColor corner(image.pixel(2, 2));
        // For a bitmap item the text is the number of the picture resource, so it selects the
        // picture instead of being shown.
        if (item.text == L"131") {
          EXPECT_GT(corner.green(), corner.red() + 80) << "OK is on green";
        } else {
          EXPECT_EQ(item.text, L"130");
          EXPECT_GT(corner.red(), corner.green() + 80) << "FAIL is on red";
        }
        int white = 0;
        for (int y = 0; y < image.height(); ++y)
          for (int x = 0; x < image.width(); ++x) white += QColor(image.pixel(x, y)) == QColor(Qt::white) ? 1 : 0;
        EXPECT_GT(white, 200) << "the white word";
        break;
      }
    }
    // Items with a negative id cannot be looked up by id and are reached only by their index
    // through ItemWidget. HasControl(-1) has to stay false even though such items exist.
    if (item.id >= 0) {
      EXPECT_TRUE(host->HasControl(item.id));
      EXPECT_EQ(host->Widget(item.id), w);
      EXPECT_EQ(host->GetWindowText(item.id), item.text);
      const QRect s = ConvertedRect(item).translated(o);
      // QRect's right() and bottom() name the last pixel inside, while Rect excludes its edge,
      // hence the +1. A control at x 10 with width 580 has right() 589 and an edge of 590.
      EXPECT_EQ(host->GetWindowRect(item.id), (Rect{s.left(), s.top(), s.right() + 1, s.bottom() + 1}));
    }
  }
  EXPECT_FALSE(host->HasControl(-1));
  EXPECT_FALSE(host->HasControl(kDialogId));
  EXPECT_EQ(host->ItemWidget(tmpl.items.size()), nullptr);
}

TEST_F(QtHostTest, ControlsUseAnElevenPixelLiberationSans) {
  Make();
  // QFontInfo reports the font that was actually matched, whereas QFont would only repeat the
  // request. The check therefore fails on a machine where Liberation Sans is not installed.
  const QFontInfo info(window->font());
  EXPECT_EQ(info.family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(info.pixelSize(), 11);
  EXPECT_EQ(QFontInfo(host->Widget(1011)->font()).family(), QStringLiteral("Liberation Sans"));
}

TEST_F(QtHostTest, LineBreaksOfEitherOrderShowAsOneAndTextComesBackAsSet) {
  Make();
  auto* label = qobject_cast<QLabel*>(host->Widget(1024));
  ASSERT_NE(label, nullptr);
  // The host keeps the string exactly as it was given and converts only what the label shows.
  // Reading the text back from the label would lose the order of the two characters.
  EXPECT_EQ(host->GetWindowText(1024), L"SWITCH TO\n\rSEQUENTIAL");
  host->SetWindowText(1024, L"SWITCH TO\r\nHANDBRAKE");
  EXPECT_EQ(label->text(), QStringLiteral("SWITCH TO\nHANDBRAKE"));
  EXPECT_EQ(host->GetWindowText(1024), L"SWITCH TO\r\nHANDBRAKE");

  // A carriage return and a line feed side by side, in either order, count as one break, and so
  // does a lone carriage return. Two line feeds are not such a pair and stay two breaks. Four
  // characters in the order \r\n\r\n are read as two pairs, giving two breaks.
  EXPECT_EQ(qt::DisplayText(L"a\n\rb"), QStringLiteral("a\nb"));
  EXPECT_EQ(qt::DisplayText(L"a\r\nb"), QStringLiteral("a\nb"));
  EXPECT_EQ(qt::DisplayText(L"a\rb"), QStringLiteral("a\nb"));
  EXPECT_EQ(qt::DisplayText(L"a\n\nb"), QStringLiteral("a\n\nb"));
  EXPECT_EQ(qt::DisplayText(L"a\r\n\r\nb"), QStringLiteral("a\n\nb"));
  // The second character lies outside the 16-bit range, so QString stores it as two units.
  // Converting wide characters one by one to QChar would break it.
  EXPECT_EQ(qt::DisplayText(L"\u00e9\U0001F600"), QString::fromUtf8("\xc3\xa9\xf0\x9f\x98\x80"));
}

TEST_F(QtHostTest, WindowTextReachesEveryKindOfControl) {
  Make();
  host->SetWindowText(1006, L"Axis");
  EXPECT_EQ(qobject_cast<QGroupBox*>(host->Widget(1006))->title(), QStringLiteral("Axis"));
  host->SetWindowText(1021, L"SAVE");
  EXPECT_EQ(qobject_cast<QPushButton*>(host->Widget(1021))->text(), QStringLiteral("SAVE"));
  host->SetWindowText(1003, L"Step");
  EXPECT_EQ(qobject_cast<QRadioButton*>(host->Widget(1003))->text(), QStringLiteral("Step"));
  host->SetWindowText(1000, L"537T117B012345");
  EXPECT_EQ(qobject_cast<QLineEdit*>(host->Widget(1000))->text(), QStringLiteral("537T117B012345"));
  // What the operator types is what the edit's text is.
  qobject_cast<QLineEdit*>(host->Widget(1000))->setText(QStringLiteral("typed"));
  EXPECT_EQ(host->GetWindowText(1000), L"typed");
  // An unknown id is ignored when setting and gives an empty string when reading, as it gives an
  // empty rectangle from GetWindowRect.
  host->SetWindowText(4242, L"nobody");
  EXPECT_EQ(host->GetWindowText(4242), L"");
}

TEST_F(QtHostTest, VisibilityEnablingChecksAndFocusByControlId) {
  Make();
  host->ShowWindow(1026, false);
  EXPECT_FALSE(host->IsWindowVisible(1026));
  EXPECT_TRUE(host->Widget(1026)->isHidden());
  host->ShowWindow(1026, true);
  EXPECT_TRUE(host->IsWindowVisible(1026));
  EXPECT_TRUE(host->IsWindowVisible(kDialogId));

  host->EnableWindow(1001, false);
  EXPECT_FALSE(host->IsWindowEnabled(1001));
  EXPECT_FALSE(host->Widget(1001)->isEnabled());
  host->EnableWindow(1001, true);
  EXPECT_TRUE(host->IsWindowEnabled(1001));

  host->SetCheck(1004, BST_CHECKED);
  EXPECT_EQ(host->GetCheck(1004), BST_CHECKED);
  EXPECT_TRUE(qobject_cast<QRadioButton*>(host->Widget(1004))->isChecked());
  host->SetCheck(1004, BST_UNCHECKED);
  EXPECT_EQ(host->GetCheck(1004), BST_UNCHECKED);
  host->SetCheck(1025, BST_CHECKED);
  EXPECT_EQ(dialog.SendDlgItemMessage(1025, BM_GETCHECK), BST_CHECKED);
  // A dialog that unchecks radio buttons from its own command handler would call itself again if
  // setting a check state counted as a click.
  EXPECT_TRUE(dialog.commands.empty()) << "setting a check state is no click";

  host->SetFocus(1021);
  EXPECT_EQ(host->GetFocus(), 1021);
  host->SetFocus(kDialogId);
  EXPECT_EQ(host->GetFocus(), kDialogId);
  host->SetFocus(1000);
  EXPECT_EQ(host->GetFocus(), 1000);

  // Unknown ids are ignored.
  host->ShowWindow(4242, false);
  host->SetCheck(4242, BST_CHECKED);
  EXPECT_EQ(host->GetCheck(4242), BST_UNCHECKED);
  EXPECT_FALSE(host->IsWindowVisible(4242));
}

TEST_F(QtHostTest, ControlsHiddenBeforeTheWindowShowsReadAsHiddenAndShownOnesAsShown) {
  Make(/*show=*/false);
  EXPECT_FALSE(host->IsWindowVisible(kDialogId));
  // The window has not been shown, so Qt's isVisible() is false for every child at this point. The
  // answer has to come from whether the control itself was hidden, which can already be read and
  // changed before Show.
  EXPECT_TRUE(host->IsWindowVisible(1028));
  host->ShowWindow(1028, false);
  EXPECT_FALSE(host->IsWindowVisible(1028));
  host->Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_FALSE(host->Widget(1028)->isVisible());
  EXPECT_TRUE(host->Widget(1027)->isVisible());
}

TEST_F(QtHostTest, TheFirstTabStopHasTheFocusAfterInit) {
  Make();
  EXPECT_EQ(host->GetFocus(), 1000) << "the serial number box comes first in template order";
}

// --- Drawing ---

TEST_F(QtHostTest, BlittedPixelsShowAboveTheControlsAndNothingElseChanges) {
  Make();
  const QImage before = window->grab().toImage();
  Surface s = host->CreateCompatibleSurface(30, 12);
  // The blue columns at x 0 to 4 are markers. The blit starts at source column 5, so blue anywhere
  // in the window would mean that the source offset was ignored.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 30; ++x) s.SetPixel(x, y, x < 5 ? RGB(0, 0, 255) : RGB(250, 20, 30));
  // Five columns of the source are skipped, and only 20 of the remaining 25 are asked for; the
  // group box "Buttons" lies beneath.
  host->BitBlt(20, 120, 20, 12, s, 5, 0);
  QTest::qWait(20);
  const QImage after = window->grab().toImage();
  ASSERT_EQ(after.size(), QSize(772, 320));
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 772; ++x) {
      const bool inside = x >= 20 && x < 40 && y >= 120 && y < 132;
      if (inside) {
        // ASSERT stops at the first wrong pixel. With EXPECT a shifted picture could print a
        // message for each of 247040 pixels.
        ASSERT_EQ(QColor(after.pixel(x, y)), QColor(250, 20, 30)) << x << "," << y;
      } else {
        ASSERT_EQ(after.pixel(x, y), before.pixel(x, y)) << x << "," << y;
      }
    }
  }
}

TEST_F(QtHostTest, BlitsAreClippedToTheClientAreaAndTheSource) {
  Make();
  Surface s = host->CreateCompatibleSurface(10, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) s.SetPixel(x, y, RGB(10, 200, 10));
  // The source is only 10 wide, so it would cover x 766 to 775. The client area ends at 771, which
  // leaves 6 columns, and 6 rows in the same way.
  host->BitBlt(766, 314, 40, 40, s, 0, 0);   // past the right and bottom edges, and wider than the source
  // Source pixels 5 to 9 land on client pixels 0 to 4 in both directions. That is why (4,4) is
  // painted and (5,5) is not.
  host->BitBlt(-5, -5, 10, 10, s, 0, 0);     // past the top left
  host->BitBlt(400, 10, 10, 10, s, 20, 20);  // nothing of the source
  QTest::qWait(20);
  const QImage shot = window->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(771, 319)), QColor(10, 200, 10));
  EXPECT_EQ(QColor(shot.pixel(766, 314)), QColor(10, 200, 10));
  EXPECT_EQ(QColor(shot.pixel(0, 0)), QColor(10, 200, 10));
  EXPECT_EQ(QColor(shot.pixel(4, 4)), QColor(10, 200, 10));
  EXPECT_NE(QColor(shot.pixel(5, 5)), QColor(10, 200, 10));
  EXPECT_NE(QColor(shot.pixel(405, 15)), QColor(10, 200, 10));
}

// The live view blits a whole frame every 30 ms, mostly the same pixels as before: only what
// changed may cost a repaint.
TEST_F(QtHostTest, ABlitRepaintsOnlyThePixelsItChanged) {
  Make();
  QWidget* canvas = nullptr;
  // The canvas has no accessor, so it is recognised by what sets it apart: it lets the mouse
  // through and covers the whole client area. Labels and group boxes let the mouse through too,
  // but they are smaller.
  for (QWidget* child : window->findChildren<QWidget*>()) {
    if (child->testAttribute(Qt::WA_TransparentForMouseEvents) && child->geometry() == window->rect()) canvas = child;
  }
  ASSERT_NE(canvas, nullptr);
  // Returning false lets the canvas paint as usual while its rectangles are noted. The filter is a
  // local object, and Qt drops a filter when it is destroyed, so it does not outlast the test.
  struct PaintLog final : QObject {
    std::vector<QRect> painted;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) painted.push_back(static_cast<QPaintEvent*>(event)->rect());
      return false;
    }
  } log;
  canvas->installEventFilter(&log);

  Surface s = host->CreateCompatibleSurface(40, 20);
  // Neighbouring pixels all differ, so a frame compared at the wrong offset would count as
  // changed. Source pixel (8,3) is (48,36,90), the value checked at (108,53) at the end.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) s.SetPixel(x, y, RGB(x * 6, y * 12, 90));
  host->BitBlt(100, 50, 40, 20, s, 0, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.painted.empty(); }, 2000));
  // Lets any further paints that belong to the first blit arrive before the log is cleared.
  // Otherwise a late one would be blamed on the unchanged frame.
  QTest::qWait(50);

  log.painted.clear();
  host->BitBlt(100, 50, 40, 20, s, 0, 0);  // the same frame again
  QTest::qWait(100);
  EXPECT_TRUE(log.painted.empty()) << "an unchanged frame caused a repaint";

  s.SetPixel(7, 3, RGB(255, 255, 0));
  s.SetPixel(12, 9, RGB(0, 255, 255));
  host->BitBlt(100, 50, 40, 20, s, 0, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.painted.empty(); }, 2000));
  for (const QRect& r : log.painted) {
    // The changed pixels (7,3) and (12,9) land on (107,53) and (112,59). The smallest rectangle
    // around both is 6 wide and 7 high, and a repaint may cover less of it but nothing outside it.
    EXPECT_TRUE(QRect(107, 53, 6, 7).contains(r)) << "repainted beyond the changed pixels";
  }
  const QImage shot = window->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(107, 53)), QColor(255, 255, 0));
  EXPECT_EQ(QColor(shot.pixel(112, 59)), QColor(0, 255, 255));
  EXPECT_EQ(QColor(shot.pixel(108, 53)), QColor(48, 36, 90));
}

TEST_F(QtHostTest, PaintingComesFromExposureOnlySoABlitInOnPaintDoesNotRepaintForever) {
  Surface s(8, 8);
  // The hook is set before Make because the first paint may come while the window is being shown.
  // It reads host when it runs, by which time Make has assigned it.
  dialog.onPaint = [&] { host->BitBlt(0, 0, 8, 8, s, 0, 0); };
  Make();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.paints >= 1; }, 2000));
  QTest::qWait(100);
  // If a blit led to another OnPaint, the count would go on rising through the next 300 ms, since
  // each OnPaint blits again. A second paint while the window is coming up is allowed.
  const int settled = dialog.paints;
  QTest::qWait(300);
  EXPECT_EQ(dialog.paints, settled);
  EXPECT_LE(settled, 2);
  // Label changes repaint the controls, not the dialog.
  host->SetWindowText(1011, L"Gain: 100.0 %");
  host->SetWindowText(1024, L"SWITCH TO\r\nHANDBRAKE");
  QTest::qWait(200);
  EXPECT_EQ(dialog.paints, settled);
}

TEST_F(QtHostTest, NoPaintWhileTheWindowIsHidden) {
  Make(/*show=*/false);
  QTest::qWait(200);
  EXPECT_EQ(dialog.paints, 0);
}

TEST_F(QtHostTest, TextIsDrawnWithRealGlyphsInItsRectangleAndAlignment) {
  Make(/*show=*/false);
  // The positions measured below hold for the metrics of one font, so the test first makes sure
  // that a request for Arial ends up at that font.
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Arial"))).family(), QStringLiteral("Liberation Sans"));
  // Sizes are in tenths of a point and are converted at 96 dots per inch, then rounded: 80 is 8
  // points, 8 * 96 / 72 = 10.67, hence 11. 110 gives 14.67, hence 15, and 120 gives exactly 16.
  EXPECT_EQ(qt::FontPixelSize(80), 11);
  EXPECT_EQ(qt::FontPixelSize(110), 15);
  EXPECT_EQ(qt::FontPixelSize(120), 16);

  // Finds the box around all pixels that are not white, which relies on a new surface being white,
  // as the callers fill none. With nothing drawn, first is the width, last is -1 and count is 0.
  auto inkColumns = [](const Surface& s, int& first, int& last, int& top, int& bottom, int& count) {
    first = s.Width();
    last = -1;
    top = s.Height();
    bottom = -1;
    count = 0;
    for (int y = 0; y < s.Height(); ++y)
      for (int x = 0; x < s.Width(); ++x)
        if (s.Pixel(x, y) != RGB(255, 255, 255)) {
          first = std::min(first, x);
          last = std::max(last, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
          ++count;
        }
  };

  Surface s = host->CreateCompatibleSurface(200, 40);
  s.SelectObject(CreatePointFont(80, L"Arial"));
  s.SetBkMode(TRANSPARENT);
  s.SetTextColor(RGB(200, 0, 0));
  s.DrawText(L"End", Rect{0, 0, 100, 40}, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
  int first, last, top, bottom, count;
  inkColumns(s, first, last, top, bottom, count);
  EXPECT_GT(count, 20) << "glyphs were drawn";
  EXPECT_GE(first, 70) << "right-aligned";
  EXPECT_LE(last, 99) << "inside its rectangle";
  EXPECT_GE(top, 10);
  EXPECT_LE(bottom, 30);
  EXPECT_NEAR((top + bottom) / 2.0, 20.0, 3.0) << "centred vertically";
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) {
      // Painting through a Qt image may leave an alpha value in the top byte. It has to be zero
      // here, since the surface's pixels are plain colour values.
      ASSERT_EQ(s.Bits()[y * 200 + x] >> 24, 0u) << "pixels stay 0x00RRGGBB";
      const COLORREF c = s.Pixel(x, y);
      // Smoothed edges are mixtures of white and (200,0,0). In such mixtures red is at least as
      // large as green, so a pixel that breaks this shows swapped channels or a wrong colour.
      ASSERT_GE(GetRValue(c), GetGValue(c)) << "the text colour is red";
    }
  ASSERT_EQ(s.TextOps().size(), 1u);
  EXPECT_EQ(s.TextOps()[0].text, L"End");

  Surface left = host->CreateCompatibleSurface(200, 40);
  left.SelectObject(CreatePointFont(120, L"Arial"));
  left.SetBkMode(TRANSPARENT);
  left.DrawText(L"Rest", Rect{50, 0, 200, 20}, DT_LEFT | DT_SINGLELINE);
  inkColumns(left, first, last, top, bottom, count);
  EXPECT_GE(first, 50);
  // The first inked column may lie a little to the right of 50 because a glyph has some space at
  // its left side.
  EXPECT_LE(first, 53);
  EXPECT_LE(bottom, 19) << "top-aligned without DT_VCENTER, clipped to the rectangle";

  Surface centred = host->CreateCompatibleSurface(100, 24);
  centred.SelectObject(CreatePointFont(110, L"Arial"));
  centred.SetBkMode(TRANSPARENT);
  centred.DrawText(L"(!)", Rect{0, 0, 24, 24}, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  inkColumns(centred, first, last, top, bottom, count);
  EXPECT_LE(last, 23);
  // The rectangle's pixels run from 0 to 23, so their middle is 11.5 and not 12.
  EXPECT_NEAR((first + last) / 2.0, 11.5, 2.0);
  // Text that does not fit is cut at the rectangle's edge.
  Surface clipped = host->CreateCompatibleSurface(100, 24);
  clipped.SelectObject(CreatePointFont(120, L"Arial"));
  clipped.SetBkMode(TRANSPARENT);
  clipped.DrawText(L"WWWWWWWWWW", Rect{0, 0, 30, 24}, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  inkColumns(clipped, first, last, top, bottom, count);
  EXPECT_LE(first, 2);
  EXPECT_LE(last, 29);
  // Ink close to the edge shows that the long text was cut there. Text that was shrunk or left out
  // would also satisfy the upper bound alone.
  EXPECT_GE(last, 25);
}

// A text drawn again where it was drawn before is taken from what that draw gave; the result must
// be exactly what rasterizing it afresh gives, whatever lies beneath and whatever changed.
TEST_F(QtHostTest, TextDrawnAgainIsPixelForPixelWhatAFreshDrawGives) {
  Make(/*show=*/false);
  struct Case {
    const char* what;
    COLORREF background;
    COLORREF color;
    std::wstring text;
    Rect rect;
    unsigned format;
  };
  // Each case after the second changes one or two properties of the first draw. Reuse that
  // overlooks one of them would return the earlier pixels and differ from a fresh draw. The place
  // moves by a single pixel, and the last rectangle runs past the surface, which is 100 wide.
  const Case cases[] = {
      {"the first draw", RGB(255, 255, 255), RGB(200, 0, 0), L"Rest 123", Rect{10, 2, 90, 22}, DT_LEFT | DT_VCENTER},
      {"the same again", RGB(255, 255, 255), RGB(200, 0, 0), L"Rest 123", Rect{10, 2, 90, 22}, DT_LEFT | DT_VCENTER},
      {"another background", RGB(90, 160, 90), RGB(200, 0, 0), L"Rest 123", Rect{10, 2, 90, 22}, DT_LEFT | DT_VCENTER},
      {"another colour", RGB(255, 255, 255), RGB(0, 0, 180), L"Rest 123", Rect{10, 2, 90, 22}, DT_LEFT | DT_VCENTER},
      {"another text", RGB(255, 255, 255), RGB(200, 0, 0), L"Rest 124", Rect{10, 2, 90, 22}, DT_LEFT | DT_VCENTER},
      {"another place", RGB(255, 255, 255), RGB(200, 0, 0), L"Rest 123", Rect{11, 3, 91, 23}, DT_LEFT | DT_VCENTER},
      {"another alignment", RGB(255, 255, 255), RGB(200, 0, 0), L"Rest 123", Rect{10, 2, 90, 22}, DT_RIGHT},
      {"cut at the edge", RGB(255, 255, 255), RGB(200, 0, 0), L"Rest 123", Rect{70, 2, 150, 22}, DT_LEFT | DT_VCENTER},
  };
  qt::QtTextRasterizer reused;
  const auto draw = [](TextRasterizer& rasterizer, const Case& c) {
    Surface s(100, 24, &rasterizer);
    s.SelectObject(Brush{c.background});
    s.SelectObject(GetStockObject(NULL_PEN));
    // Without a pen, Rectangle leaves out the last column and row, so 101 by 25 is what it takes
    // to fill the 100 by 24 surface with the background.
    s.Rectangle(0, 0, 101, 25);
    s.SelectObject(CreatePointFont(90, L"Arial"));
    s.SetBkMode(TRANSPARENT);
    s.SetTextColor(c.color);
    s.DrawText(c.text, c.rect, c.format | DT_SINGLELINE);
    // Returns a copy, because the surface and its pixels are gone when the lambda ends.
    return std::vector<std::uint32_t>(s.Bits(), s.Bits() + 100 * 24);
  };
  // In the second round every case has been drawn before by the reused rasterizer, with the others
  // in between. This tests taking texts back from what was kept as well as adding them.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      qt::QtTextRasterizer fresh;
      EXPECT_EQ(draw(reused, c), draw(fresh, c)) << c.what << ", round " << round;
    }
  }
}

// The test bar's value is a new text at each lever position in a rectangle most of the graph
// wide: what the rasterizer keeps for reuse must stay bounded however long the test runs.
TEST_F(QtHostTest, TextKeptForReuseStaysBounded) {
  Make(/*show=*/false);
  qt::QtTextRasterizer rasterizer;
  std::size_t most = 0;
  for (int round = 0; round < 3; ++round) {
    for (int a = 0; a < 256; ++a) {
      // Each value has its own text and its own left edge, from 1 up to 511, so no two draws
      // within a round can share a result. The later rounds bring the same 256 back.
      Surface s(580, 100, &rasterizer);
      s.SelectObject(CreatePointFont(120, L"Arial"));
      s.SetBkMode(TRANSPARENT);
      s.DrawText(FormatW(L" %d", a), Rect{a * 2 + 1, 1, 575, 79}, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      // Measured after every draw, so a limit that is exceeded for a moment and then restored is
      // noticed as well.
      most = std::max(most, rasterizer.KeptPixels());
    }
  }
  EXPECT_LE(most, qt::QtTextRasterizer::kMaxKeptPixels);
  EXPECT_GT(most, 0u) << "texts are kept at all";
}

// --- Keys ---

TEST_F(QtHostTest, EscapeHandledByTheDialogGoesToTheFocusedControlAndClosesNothing) {
  Make();
  host->SetFocus(1000);
  int escapesAtEdit = 0;
  // Counts the Escapes that arrive at the edit itself. It returns false, so the edit goes on to
  // handle the key and pass it to its window, which is the path on which a second report to the
  // dialog could arise.
  struct Counter : QObject {
    int& n;
    explicit Counter(int& count) : n(count) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) ++n;
      return false;
    }
  } counter(escapesAtEdit);
  host->Widget(1000)->installEventFilter(&counter);

  QTest::keyClick(Native(), Qt::Key_Escape);
  QTest::qWait(20);
  ASSERT_EQ(dialog.keys.size(), 1u) << "once, though the edit passes Escape on to its window";
  EXPECT_EQ(dialog.keys[0].message, WM_KEYDOWN);
  EXPECT_EQ(dialog.keys[0].wParam, VK_ESCAPE);
  EXPECT_EQ(dialog.keys[0].focusId, 1000);
  EXPECT_EQ(escapesAtEdit, 1);
  EXPECT_EQ(dialog.cancels, 0);
  EXPECT_FALSE(host->Ended());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(QtHostTest, EnterHandledByTheDialogIsConsumed) {
  Make();
  host->SetFocus(1000);
  auto* edit = qobject_cast<QLineEdit*>(host->Widget(1000));
  int returns = 0;
  // The edit emits this signal when Enter reaches it, so a count of zero proves that the key was
  // held back and not merely recorded.
  QObject::connect(edit, &QLineEdit::returnPressed, [&] { ++returns; });
  QTest::keyClick(Native(), Qt::Key_Return);
  QTest::keyClick(Native(), Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_EQ(dialog.keys.size(), 2u);
  EXPECT_EQ(dialog.keys[0].wParam, VK_RETURN);
  EXPECT_EQ(dialog.keys[1].wParam, VK_RETURN);
  EXPECT_EQ(returns, 0);
  EXPECT_EQ(dialog.oks, 0);
  EXPECT_FALSE(host->Ended());
  EXPECT_TRUE(window->isVisible());

  // Other keys the dialog handles are consumed too.
  QTest::keyClick(Native(), Qt::Key_A);
  // The letter was recorded by the dialog but must not have been typed into the edit.
  EXPECT_EQ(edit->text(), QString());
  ASSERT_EQ(dialog.keys.size(), 3u);
  EXPECT_EQ(dialog.keys[2].wParam, 0x41u);
}

TEST_F(QtHostTest, UnhandledEnterIsOnOk) {
  dialog.handleKeys = false;
  Make();
  QTest::keyClick(Native(), Qt::Key_Return);
  EXPECT_EQ(dialog.oks, 1);
  EXPECT_TRUE(host->Ended());
  EXPECT_EQ(host->Result(), IDOK);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(QtHostTest, UnhandledEscapeIsOnCancel) {
  dialog.handleKeys = false;
  Make();
  QTest::keyClick(Native(), Qt::Key_Escape);
  EXPECT_EQ(dialog.cancels, 1);
  EXPECT_TRUE(host->Ended());
  EXPECT_EQ(host->Result(), IDCANCEL);
}

TEST_F(QtHostTest, UnhandledTabMovesTheFocusAndOtherKeysReachTheControl) {
  dialog.handleKeys = false;
  Make();
  host->SetFocus(1000);
  QTest::keyClick(Native(), Qt::Key_7);
  EXPECT_EQ(host->GetWindowText(1000), L"7");
  QTest::keyClick(Native(), Qt::Key_Tab);
  ASSERT_EQ(dialog.keys.size(), 2u);
  EXPECT_EQ(dialog.keys[0].wParam, 0x37u);
  EXPECT_EQ(dialog.keys[1].wParam, VK_TAB);
  EXPECT_EQ(dialog.keys[1].focusId, 1000);
  EXPECT_EQ(host->GetFocus(), 1001) << "the next control in template order";
  // Qt reports Shift+Tab as a key of its own, Key_Backtab, while the dialog is given VK_TAB in
  // both directions.
  QTest::keyClick(Native(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(host->GetFocus(), 1000);
  EXPECT_EQ(dialog.keys.back().wParam, VK_TAB);
  EXPECT_FALSE(host->Ended());
}

// Where the focus goes to the window itself (the dialog's SetFocus after an accepted serial
// number; a disconnection disabling the focused control), presses keep coming at the same place
// in memory: each must still reach the dialog once, whatever control had the focus before.
TEST_F(QtHostTest, EveryPressReachesTheDialogOnceAfterTheFocusMovesToTheWindow) {
  Make();
  const auto enableAll = [&](bool enable) {
    for (const DialogItem& item : MainDialogTemplate().items) {
      if (item.id >= 0) host->EnableWindow(item.id, enable);
    }
  };
  struct Move {
    const char* how;
    std::function<void()> toWindow;
  };
  const Move moves[] = {
      {"SetFocus on the window", [&] { host->SetFocus(kDialogId); }},
      {"every control disabled", [&] { enableAll(false); }},
  };
  using Press = std::pair<unsigned, int>;  // virtual key, focused control
  for (const Move& move : moves) {
    // One control of each focusable kind (edit, radio button, check box, push button) and then the
    // window itself as the starting point.
    for (const int id : {1000, 1005, 1025, 1021, kDialogId}) {
      SCOPED_TRACE(std::string(move.how) + ", focus first on " + std::to_string(id));
      // The previous pass may have left every control disabled, and a disabled widget cannot take
      // the focus, so the controls have to be enabled before SetFocus.
      enableAll(true);
      dialog.keys.clear();
      host->SetFocus(id);
      ASSERT_EQ(host->GetFocus(), id);
      QTest::keyClick(Native(), Qt::Key_Escape);
      QTest::keyClick(Native(), Qt::Key_Return);
      move.toWindow();
      ASSERT_EQ(host->GetFocus(), kDialogId);
      // The first two presses belong to the original focus and the six that follow to the window,
      // eight in all. A key reported twice or not at all shows up as a difference in the sequence.
      std::vector<Press> expected{{VK_ESCAPE, id}, {VK_RETURN, id}};
      for (int round = 0; round < 3; ++round) {
        QTest::keyClick(Native(), Qt::Key_Escape);
        QTest::keyClick(Native(), Qt::Key_Return);
        expected.insert(expected.end(), {{VK_ESCAPE, kDialogId}, {VK_RETURN, kDialogId}});
      }
      std::vector<Press> seen;
      for (const Msg& m : dialog.keys) seen.emplace_back(m.wParam, m.focusId);
      EXPECT_EQ(seen, expected);
    }
  }
  EXPECT_FALSE(host->Ended());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(QtHostTest, AltF4IsACloseRequest) {
  dialog.endOnClose = false;
  Make();
  QTest::keyClick(Native(), Qt::Key_F4, Qt::AltModifier);
  EXPECT_EQ(dialog.closes, 1);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(QtHostTest, KeysOfAMessageBoxAreNotTheDialogs) {
  Make();
  // MessageBox does not return until the box is answered, so the answer has to be scheduled
  // beforehand. The timer fires in the event loop that runs while the box is open.
  QTimer::singleShot(50, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_EQ(host->MessageBox(L"text", L"caption", MB_OK), IDOK);
  EXPECT_TRUE(dialog.keys.empty());
}

TEST(QtVirtualKeys, FollowTheVirtualKeyTable) {
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Return, {}), VK_RETURN);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Enter, Qt::KeypadModifier), VK_RETURN);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Escape, {}), VK_ESCAPE);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Tab, {}), VK_TAB);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Backtab, Qt::ShiftModifier), VK_TAB);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_A, {}), 0x41u);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Z, Qt::ShiftModifier), 0x5Au);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_0, {}), 0x30u);
  // The keypad flag changes the code of the same Qt key: 5 is 0x35 on the main row and 0x65 on the
  // keypad. Enter is the exception, being VK_RETURN in both places.
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_5, Qt::KeypadModifier), 0x65u);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_F1, {}), 0x70u);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_F12, {}), 0x7Bu);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Left, {}), 0x25u);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Down, {}), 0x28u);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Delete, {}), 0x2Eu);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Backspace, {}), 0x08u);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Minus, {}), 0xBDu);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Minus, Qt::KeypadModifier), 0x6Du);
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_Space, {}), 0x20u);
  // A key without a counterpart yields 0 and not some neighbouring code.
  EXPECT_EQ(qt::VirtualKeyFromQt(Qt::Key_unknown, {}), 0u);
}

// --- Close and the modal run ---

TEST_F(QtHostTest, ACloseRequestIsOnCloseAndOnlyTheDialogEndsTheWindow) {
  dialog.endOnClose = false;
  Make();
  // Closing the native window is the way a window manager's request comes in, while
  // window->close() further down starts at the widget. Both have to end up in OnClose once.
  Native()->close();
  QTest::qWait(20);
  EXPECT_EQ(dialog.closes, 1);
  EXPECT_TRUE(window->isVisible()) << "OnClose did not end the dialog";
  EXPECT_FALSE(host->Ended());

  dialog.endOnClose = true;
  // Set only so that a timer is running when the dialog ends. TimerActive must then be false
  // without KillTimer having been called.
  host->SetTimer(3, 10);
  window->close();
  EXPECT_EQ(dialog.closes, 2);
  EXPECT_TRUE(host->Ended());
  EXPECT_EQ(host->Result(), IDCANCEL);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(host->TimerActive(3)) << "ending stops the timers";
}

TEST_F(QtHostTest, TheModalRunReturnsTheResultOfEndDialog) {
  Make(/*show=*/false);
  // Queued before the run starts, so it fires inside the modal loop. Nothing else would end that
  // loop.
  QTimer::singleShot(100, [&] {
    EXPECT_TRUE(window->isVisible()) << "the run shows the window";
    dialog.EndDialog(1234);
  });
  EXPECT_EQ(host->RunModalLoop(), 1234);
  EXPECT_FALSE(window->isVisible());
  // The result is kept after the end, so a second run returns it at once. If it waited for events
  // again, the test would hang here.
  EXPECT_EQ(host->RunModalLoop(), 1234) << "an ended dialog runs no more";
}

// A signal that asks the program to end, while the window runs, is its close box: OnClose runs on the
// user-interface thread and ends the dialog; once the window has ended, the signal's own handling
// is back.
class QtQuitSignalTest : public QtHostTest, public ::testing::WithParamInterface<int> {};

TEST_P(QtQuitSignalTest, ASignalToEndIsTheCloseBoxWhileTheWindowRuns) {
  const int signal = GetParam();
  Make(/*show=*/false);
  // The delay puts the signal inside the run, when the host's own handling is in force. Raised
  // before that, SIGTERM, SIGINT or SIGHUP would end the test process.
  QTimer::singleShot(50, [signal] { ::raise(signal); });
  EXPECT_EQ(host->RunModalLoop(), IDCANCEL);
  EXPECT_EQ(dialog.closes, 1);
  struct sigaction after {};
  ::sigaction(signal, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "the handling from before the run is back";
}

INSTANTIATE_TEST_SUITE_P(EachQuitSignal, QtQuitSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST_F(QtHostTest, ASignalWhileAMessageBoxIsOpenAnswersTheBoxThenClosesTheWindow) {
  Make(/*show=*/false);
  bool boxReturned = false;
  QTimer::singleShot(50, [&] {
    // The box is opened from a timer, so its loop runs inside the modal run. The signal at 300 ms
    // has to end the inner loop first. MessageBox then returns here with no close counted yet, and
    // only afterwards does OnClose end the outer run.
    host->MessageBox(L"text", L"caption", MB_OK);
    boxReturned = true;
    EXPECT_EQ(dialog.closes, 0) << "the close request waits until the box has gone";
  });
  QTimer::singleShot(300, [] { ::raise(SIGTERM); });
  EXPECT_EQ(host->RunModalLoop(), IDCANCEL);
  EXPECT_TRUE(boxReturned);
  EXPECT_EQ(dialog.closes, 1);
}

TEST_F(QtHostTest, ADialogThatStaysOpenOnASignalKeepsRunning) {
  dialog.endOnClose = false;
  Make(/*show=*/false);
  QTimer::singleShot(50, [] { ::raise(SIGTERM); });
  QTimer::singleShot(300, [&] {
    EXPECT_EQ(dialog.closes, 1);
    EXPECT_FALSE(host->Ended()) << "OnClose did not end the dialog";
    dialog.EndDialog(5);
  });
  EXPECT_EQ(host->RunModalLoop(), 5);
}

TEST_F(QtHostTest, EndingInsideInitReturnsAtOnce) {
  dialog.endInInit = true;
  Make(/*show=*/false);
  // The result set during initialisation must survive until the run asks for it, and the run must
  // neither wait nor leave the window on screen.
  EXPECT_EQ(host->RunModalLoop(), 77);
  EXPECT_FALSE(window->isVisible());
}

// --- Timers ---

TEST_F(QtHostTest, TimersTickPeriodicallyUntilKilled) {
  Make();
  host->SetTimer(42, 20);
  EXPECT_TRUE(host->TimerActive(42));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.ticks.size() >= 3; }, 2000));
  // The id is checked on every tick, as it is all that OnTimer has to tell one timer from another.
  for (UINT_PTR id : dialog.ticks) EXPECT_EQ(id, 42u);
  host->KillTimer(42);
  EXPECT_FALSE(host->TimerActive(42));
  const std::size_t n = dialog.ticks.size();
  QTest::qWait(100);
  EXPECT_EQ(dialog.ticks.size(), n);
}

TEST_F(QtHostTest, SettingATimerAgainRestartsItWithTheNewPeriod) {
  Make();
  host->SetTimer(7, 40);
  // An id stands for one timer. Had the 40 ms timer lived on beside the new one, it would have
  // ticked several times within the 200 ms waited here.
  host->SetTimer(7, 400);
  QTest::qWait(200);
  EXPECT_TRUE(dialog.ticks.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.ticks.empty(); }, 1000));
  EXPECT_EQ(dialog.ticks[0], 7u);
}

TEST_F(QtHostTest, AOneShotTimerKilledInItsOwnTickTicksOnce) {
  // Kills the timer while its own tick is still being delivered, so the host has to cope with
  // losing the timer during the call.
  dialog.onTimer = [&](UINT_PTR id) { host->KillTimer(id); };
  Make();
  host->SetTimer(9, 10);
  host->SetTimer(8, 15);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.ticks.size() >= 2; }, 2000));
  // Time enough for several more periods of 10 and 15 ms, so a timer that survived its KillTimer
  // would add ticks.
  QTest::qWait(100);
  ASSERT_EQ(dialog.ticks.size(), 2u);
  EXPECT_EQ(dialog.ticks[0], 9u);
  EXPECT_EQ(dialog.ticks[1], 8u);
}

TEST_F(QtHostTest, TimersKeepTheirPeriod) {
  std::vector<std::uint32_t> at;
  dialog.onTimer = [&](UINT_PTR) { at.push_back(host->timeGetTime()); };
  Make();
  // Read before SetTimer, so the measured time can only be longer than the timer's own. The lower
  // bound allows one millisecond for rounding: the first tick may come at 29 ms, the second at 59
  // ms.
  const std::uint32_t set = host->timeGetTime();
  host->SetTimer(1, 30);
  ASSERT_TRUE(QTest::qWaitFor([&] { return at.size() >= 6; }, 3000));
  host->KillTimer(1);
  // Never early: the k-th tick comes k periods after the timer was set at the soonest (a late tick
  // lets the next one come sooner, so single intervals may be short). How late depends on what
  // else the machine runs, so the upper bound only catches a timer of another period altogether.
  for (std::size_t k = 0; k < at.size(); ++k) EXPECT_GE(at[k] - set, 30 * (k + 1) - 1) << k;
  // Allows 250 ms per tick on average, so six ticks have 1500 ms, against the 180 ms they take
  // undisturbed.
  EXPECT_LE(at.back() - set, 250u * at.size());
}

// --- Message box ---

TEST_F(QtHostTest, MessageBoxIsModalOverTheWindowWithCaptionTextIconAndOneOkButton) {
  struct Case {
    const wchar_t* text;
    const wchar_t* caption;
    unsigned type;
    QMessageBox::Icon icon;
  };
  const Case cases[] = {
      // The tool's own: its window title as caption, the error icon.
      {L"Error: Time-out to receive the serial number after writting it.\nSerial number might not have been set.",
       L"Quenmar Handbrake Calibration Tool - v1.12 (Dec. 10, 2018)", MB_OK | MB_ICONERROR, QMessageBox::Critical},
      {L"Serial number <invalid>", L"The caption", MB_OK | MB_ICONERROR, QMessageBox::Critical},
      {L"plain", L"caption", MB_OK, QMessageBox::NoIcon},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::fromWCharArray(c.text).toStdString());
    bool seen = false;
    QTimer::singleShot(50, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      auto* box = qobject_cast<QMessageBox*>(modal);
      if (box == nullptr) {
        ADD_FAILURE() << "no message box";
        // A modal window of another kind is closed all the same, since MessageBox might otherwise
        // not return and the test would hang.
        if (modal != nullptr) modal->close();
        return;
      }
      seen = true;
      EXPECT_EQ(box->parentWidget(), window);
      EXPECT_TRUE(box->isModal());
      EXPECT_EQ(box->windowTitle(), QString::fromWCharArray(c.caption));
      EXPECT_EQ(box->text(), QString::fromWCharArray(c.text));
      // Left to guess the format, Qt may take a text containing something like <invalid> for
      // markup and drop that part from what is shown.
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      EXPECT_EQ(box->icon(), c.icon);
      if (c.icon == QMessageBox::Critical) {
        const QPixmap shown = box->iconPixmap();
        ASSERT_FALSE(shown.isNull());
        const QIcon error = box->style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, box);
        // The picture is compared at the size actually shown, because the style may draw its icon
        // differently at different sizes.
        EXPECT_EQ(shown.toImage(), error.pixmap(shown.size()).toImage()) << "the error icon is what shows";
      } else {
        EXPECT_TRUE(box->iconPixmap().isNull());
      }
      EXPECT_EQ(box->buttons().size(), 1);
      EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
      // Ends the box's event loop, which lets the MessageBox call below return.
      box->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(host->MessageBox(c.text, c.caption, c.type), IDOK);
    EXPECT_TRUE(seen);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box is gone when MessageBox returns";
    EXPECT_TRUE(window->isVisible());
  }
}

TEST_F(QtHostTest, TimersKeepTickingWhileAMessageBoxIsOpen) {
  Make();
  host->SetTimer(1, 20);
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The box is closed only after three ticks, so a host whose timers stand still while a box is
    // open gets no further than the fallback below and then fails on the count.
    if (box != nullptr && dialog.ticks.size() >= 3) box->accept();
  });
  closer.start(10);
  // The closer timer is the context object, so the call is dropped when that timer is destroyed at
  // the end of the test. A test that finishes early leaves nothing pending.
  QTimer::singleShot(5000, &closer, [&] {  // closes the box should the ticks never come
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
  host->MessageBox(L"wait", L"caption", MB_OK);
  EXPECT_GE(dialog.ticks.size(), 3u);
}

// --- Mouse ---

TEST_F(QtHostTest, MouseOverTheGraphReachesTheDialogInClientCoordinates) {
  Make();
  const QPoint p(300, 60);  // inside "Analog Axis", where the graph is drawn
  Surface s(100, 40);
  // The blit covers x 250 to 349 and y 40 to 79, so the point (300,60) lies under pixels the
  // canvas has drawn.
  host->BitBlt(250, 40, 100, 40, s, 0, 0);  // the canvas above does not take the mouse
  QTest::mouseMove(Native(), p);
  QTest::mousePress(Native(), Qt::LeftButton, Qt::ShiftModifier, p);
  QTest::mouseMove(Native(), p + QPoint(5, 0));
  QTest::mouseRelease(Native(), Qt::LeftButton, {}, p + QPoint(7, 1));
  QTest::qWait(20);
  // More moves than the two sent may arrive, so the loop below picks calls by kind and position
  // instead of by index. Only the first call has a fixed place.
  ASSERT_GE(dialog.mouse.size(), 4u);
  const MouseCall& first = dialog.mouse[0];
  EXPECT_EQ(first.type, QEvent::MouseMove);
  EXPECT_EQ(first.point, (Point{300, 60}));
  EXPECT_EQ(first.flags, 0u);
  bool down = false;
  bool dragged = false;
  bool up = false;
  for (const MouseCall& c : dialog.mouse) {
    if (c.type == QEvent::MouseButtonPress) {
      down = true;
      EXPECT_EQ(c.point, (Point{300, 60}));
      EXPECT_EQ(c.flags, qt::MK_LBUTTON | qt::MK_SHIFT);
    } else if (c.type == QEvent::MouseMove && c.point == Point{305, 60}) {
      dragged = true;
      EXPECT_EQ(c.flags, qt::MK_LBUTTON);
    } else if (c.type == QEvent::MouseButtonRelease) {
      up = true;
      EXPECT_EQ(c.point, (Point{307, 61}));
      // The flags describe the buttons held after the event, so a release of the left button no
      // longer contains MK_LBUTTON.
      EXPECT_EQ(c.flags, 0u);
    }
  }
  EXPECT_TRUE(down && dragged && up);
}

TEST_F(QtHostTest, MouseOverAStaticTextReachesTheDialogButAButtonKeepsItsClicks) {
  Make();
  const QPoint label = CentreOf(1011);
  QTest::mouseClick(Native(), Qt::LeftButton, {}, label);
  QTest::qWait(20);
  int downs = 0;
  // Only presses are counted, because a click may bring moves with it.
  for (const MouseCall& c : dialog.mouse) downs += c.type == QEvent::MouseButtonPress ? 1 : 0;
  EXPECT_EQ(downs, 1);

  dialog.mouse.clear();
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1021));
  QTest::qWait(20);
  // Moves over the button are not ruled out. A press must not appear, as the button uses it for
  // its own click and the dialog learns of that through OnCommand.
  for (const MouseCall& c : dialog.mouse) EXPECT_NE(c.type, QEvent::MouseButtonPress);
  ASSERT_EQ(dialog.commands.size(), 1u);
  EXPECT_EQ(dialog.commands[0], 1021);
}

TEST_F(QtHostTest, HandCursorLastsUntilTheNextMove) {
  // Each move puts the arrow back unless the dialog asks for the hand again. The hook asks at x
  // 100 and 120 but not at 300, so the hand lasts over the first two moves and goes with the
  // third.
  dialog.onMouseMove = [&](Point p) {
    if (p.x < 200) host->SetHandCursor();
  };
  Make();
  EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(Native(), QPoint(100, 60));
  EXPECT_EQ(window->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(Native(), QPoint(120, 60));
  EXPECT_EQ(window->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(Native(), QPoint(300, 60));
  EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
  host->SetHandCursor();
  EXPECT_EQ(window->cursor().shape(), Qt::PointingHandCursor) << "also outside a move";
}

TEST_F(QtHostTest, ClickingARadioChecksItBeforeTheDialogHearsOfItAndNeverUnchecksIt) {
  Make();
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1005));
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1005));
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1022));
  ASSERT_EQ(dialog.commands, (std::vector<int>{1005, 1005, 1022}));
  // The second click on 1005 finds it already checked. It still reports a command and leaves the
  // button checked, where a plain toggle would have given BST_UNCHECKED in the middle.
  EXPECT_EQ(dialog.checkAtCommand, (std::vector<int>{BST_CHECKED, BST_CHECKED, BST_CHECKED}));
  EXPECT_EQ(host->GetCheck(1005), BST_CHECKED) << "unchecking the others is the dialog's business";
  EXPECT_EQ(host->GetCheck(1022), BST_CHECKED);
}

TEST_F(QtHostTest, ClickingACheckBoxTogglesItAndTellsTheDialog) {
  Make();
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1025));
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1025));
  ASSERT_EQ(dialog.commands, (std::vector<int>{1025, 1025}));
  EXPECT_EQ(dialog.checkAtCommand, (std::vector<int>{BST_CHECKED, BST_UNCHECKED}));
  host->EnableWindow(1025, false);
  QTest::mouseClick(Native(), Qt::LeftButton, {}, CentreOf(1025));
  EXPECT_EQ(dialog.commands.size(), 2u) << "a disabled control takes no clicks";
}

// --- Clock, sleep, traces, posting ---

TEST_F(QtHostTest, TheMillisecondClockFollowsRealTimeAndSleepBlocks) {
  Make();
  // The host's clock is read outside the two steady_clock readings, so its difference covers the
  // whole sleep. Unsigned subtraction gives the right span even if the counter wraps in between.
  const std::uint32_t t0 = host->timeGetTime();
  const auto s0 = std::chrono::steady_clock::now();
  host->Sleep(60);
  const auto slept = std::chrono::steady_clock::now() - s0;
  const std::uint32_t t1 = host->timeGetTime();
  EXPECT_GE(slept, std::chrono::milliseconds(60));
  EXPECT_GE(t1 - t0, 60u);
  // Generous for a busy machine, yet tight enough to catch a clock counting in another unit.
  EXPECT_LT(t1 - t0, 600u);
  host->timeBeginPeriod(1);
  EXPECT_EQ(host->TimerResolution(), 1u);
}

// Collects Qt's messages while it is in scope and puts the former handler back afterwards. Qt
// takes a plain function as handler, so the current object is reached through a static pointer,
// which allows only one capture at a time. Messages caught meanwhile are not printed.
class TraceCapture {
 public:
  TraceCapture() {
    // Set before the handler is installed, so that the first message finds its object. The
    // destructor goes the other way round and removes the handler before clearing the pointer.
    instance_ = this;
    previous_ = qInstallMessageHandler(&TraceCapture::Handler);
  }
  ~TraceCapture() {
    qInstallMessageHandler(previous_);
    instance_ = nullptr;
  }
  std::vector<std::pair<std::string, QString>> lines;  // category, message

 private:
  static void Handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
    // The category may be null, and a std::string must not be built from a null pointer.
    if (instance_ != nullptr) instance_->lines.emplace_back(context.category ? context.category : "", message);
  }
  static inline TraceCapture* instance_ = nullptr;
  QtMessageHandler previous_;
};

TEST_F(QtHostTest, TracesGoToAnHbcalTraceCategoryThatIsOffByDefault) {
  Make(/*show=*/false);
  TraceCapture capture;
  host->OutputDebugString(L"quiet\n");
  EXPECT_TRUE(capture.lines.empty());

  QLoggingCategory::setFilterRules(QStringLiteral("hbcal.trace.debug=true"));
  host->OutputDebugString(L"Axis range 12..240\n");
  host->OutputDebugString(L"no newline");
  // Filter rules apply to the whole process, so they are put back before the checks. Otherwise the
  // traces would stay on for later tests.
  QLoggingCategory::setFilterRules(QString());
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].first, "hbcal.trace");
  // One trailing line feed is taken off, as a Qt message is a line of its own. The text without
  // one comes through unchanged.
  EXPECT_EQ(capture.lines[0].second, QStringLiteral("Axis range 12..240"));
  EXPECT_EQ(capture.lines[1].second, QStringLiteral("no newline"));
}

TEST_F(QtHostTest, PostedWorkRunsOnTheUiThreadInOrder) {
  Make();
  std::vector<int> ran;
  bool allOnUi = true;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      // The index is captured by value because the loop has moved on by the time the work runs.
      // The rest is captured by reference and outlives the wait below.
      host->PostToUiThread([&, i] {
        ran.push_back(i);
        allOnUi = allOnUi && QThread::currentThread() == QApplication::instance()->thread();
      });
    }
  });
  // No events are processed while the thread is joined, so posting must only queue the work. If it
  // waited for the work to run, both threads would be stuck here. The vector needs no lock, since
  // only the user-interface thread touches it.
  poster.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 200; }, 2000));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(allOnUi);
}

// --- Devices ---

TEST_F(QtHostTest, AUnitAppearingInTheUnitsDirectoryIsADeviceChange) {
  options.watchDevices = true;
  Make();
  // Gives the watcher time to start, and shows that an empty directory is not reported as a
  // change.
  QTest::qWait(50);
  EXPECT_TRUE(dialog.deviceChanges.empty());
  // An ordinary file is enough, because the watcher reports that the directory changed and does
  // not connect to anything.
  std::ofstream(unitsDir_ / "1209-b695-BENCH1.sock").put('x');
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.deviceChanges.empty(); }, 3000));
  EXPECT_EQ(dialog.deviceChanges[0].first, platform::kDevNodesChanged);
  EXPECT_EQ(dialog.deviceChanges[0].second, 0u);

  dialog.EndDialog(IDCANCEL);
  const std::size_t n = dialog.deviceChanges.size();
  // Removing the file is a change of the directory too, so it would be reported if the watcher
  // were still running.
  fs::remove(unitsDir_ / "1209-b695-BENCH1.sock");
  QTest::qWait(300);
  EXPECT_EQ(dialog.deviceChanges.size(), n) << "the watcher stops with the dialog";
}

TEST_F(QtHostTest, TheDeviceDirectoryLooksInTheUnitsDirectoryAndTracesWhyItIgnoresOne) {
  Make(/*show=*/false);
  auto directory = host->DirectInput8Create();
  ASSERT_NE(directory, nullptr);
  int devices = 0;
  directory->EnumDevices([&](const DeviceInstance&) {
    ++devices;
    return DIENUM_CONTINUE;
  });
  EXPECT_EQ(devices, 0);

  // Group access to the directory is reason enough for the enumeration to ignore it. The trace has
  // to name the path so that the cause of an empty device list can be found.
  fs::permissions(unitsDir_, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  TraceCapture capture;
  QLoggingCategory::setFilterRules(QStringLiteral("hbcal.trace.debug=true"));
  directory->EnumDevices([](const DeviceInstance&) { return DIENUM_CONTINUE; });
  QLoggingCategory::setFilterRules(QString());
  ASSERT_FALSE(capture.lines.empty());
  EXPECT_EQ(capture.lines[0].first, "hbcal.trace");
  EXPECT_TRUE(capture.lines[0].second.contains(QString::fromStdString(unitsDir_.string())))
      << capture.lines[0].second.toStdString();
  EXPECT_FALSE(capture.lines[0].second.endsWith(QLatin1Char('\n')));
}

// --- Icon and minimising ---

TEST_F(QtHostTest, IconComesFromResource128AndIconicMeansMinimised) {
  Make();
  EXPECT_TRUE(window->windowIcon().isNull());
  host->SetIcon(IDR_MAINFRAME, true);
  const QIcon icon = window->windowIcon();
  ASSERT_FALSE(icon.isNull());
  // QIcon may return a smaller pixmap than requested but does not enlarge one, so getting 64 by 64
  // shows that the icon really holds a picture of at least that size.
  EXPECT_EQ(icon.pixmap(64, 64).size(), QSize(64, 64));
  host->SetIcon(999, false);
  EXPECT_FALSE(window->windowIcon().isNull()) << "an unknown icon changes nothing";

  EXPECT_FALSE(host->IsIconic());
  window->showMinimized();
  // The change of state is confirmed by the window system some time later, so IsIconic is polled
  // instead of being read once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->IsIconic(); }, 1000));
  window->showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !host->IsIconic(); }, 1000));
}

}  // namespace
