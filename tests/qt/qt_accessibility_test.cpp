// The tool's dialog in the real Qt window as assistive technology works it, through Qt's own
// accessibility interfaces: every action on every button is the button's click (the step's whole
// command sequence, byte for byte) or changes nothing; and the tree names what an operator needs.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "app/zelvane_dlg.h"
#include "platform/qt/qt_dialog_host.h"
#include "template_rects.h"

namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

class NoUnit final : public InputDevice {
 public:
  bool GetVidPid(std::uint32_t&) const override { return false; }
  bool GetPath(std::wstring&) const override { return false; }
};

constexpr std::array<int, 8> kCheckables{
    IDC_STEP_SET_SERIAL,     IDC_STEP_CALIB_SEQUENTIAL, IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_CALIB_HANDBRAKE,
    IDC_STEP_TEST_HANDBRAKE, IDC_CHECK_HANDBRAKE,       IDC_CHECK_SEQUENTIAL,     IDC_FINE_TUNE};

// What an action left behind: the reports queued for the unit and every check state.
struct Outcome {
  std::vector<Bytes> sent;
  std::array<int, 8> checks{};
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.sent.size() << " reports, checks";
  for (int c : o.checks) *os << ' ' << c;
}

class QtAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<QtDialogHost>(QtHostOptions{"", false, false, false});
    dlg.Create(*host);
    // Driven by hand: no timer runs between an action and what it left.
    for (UINT_PTR id : {kTimerPoll, kTimerConnectionCheck, kTimerBlink}) host->KillTimer(id);
    dlg.m_hidCaps = {12, 12};
    for (int i = 0; i < kOutRingSlots; ++i) dlg.m_ppOutRing[i] = std::make_unique<std::uint8_t[]>(12);
    dlg.m_pDevice = std::make_unique<NoUnit>();
    dlg.m_bDeviceFound = true;
    dlg.EnableDeviceControls(true);
    host->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host->Window()));
  }
  void TearDown() override { dlg.OnClose(); }

 public:  // for the actions of the table
  std::vector<Bytes> TakeQueued() {
    std::vector<Bytes> out;
    const std::int32_t end = dlg.m_nOutWrite.load();
    for (std::int32_t i = dlg.m_nOutRead.load(); i != end; i = (i + 1) % kOutRingSlots) {
      out.emplace_back(dlg.m_ppOutRing[i].get(), dlg.m_ppOutRing[i].get() + 12);
    }
    dlg.m_nOutRead = end;
    return out;
  }
  Outcome Take() {
    Outcome o{TakeQueued(), {}};
    for (std::size_t i = 0; i < kCheckables.size(); ++i) o.checks[i] = host->GetCheck(kCheckables[i]);
    return o;
  }

  // As Calibrate Sequential leaves the window with the unit in sequential mode, and a range
  // captured: fine-tune and NEXT / SAVE enabled, and a save has something to write.
  void Reset() {
    dlg.UncheckStepRadios();
    host->SetCheck(IDC_STEP_CALIB_SEQUENTIAL, BST_CHECKED);
    host->SetCheck(IDC_CHECK_SEQUENTIAL, BST_CHECKED);
    host->SetCheck(IDC_CHECK_HANDBRAKE, BST_UNCHECKED);
    host->SetCheck(IDC_FINE_TUNE, BST_UNCHECKED);
    host->EnableWindow(IDC_FINE_TUNE, true);
    host->EnableWindow(IDC_NEXT_SAVE, true);
    host->EnableWindow(IDC_SERIAL_EDIT, false);
    dlg.m_nSwitchTo = 0;
    dlg.m_byProductionFlags = 0;  // a save records itself here
    dlg.m_byAxisMin = 20, dlg.m_byAxisMax = 220, dlg.m_byUpPos = 180, dlg.m_byDownPos = 60;
    host->KillTimer(kTimerCaptureReset);  // a step entered before would clear the capture
    host->SetFocus(kDialogId);
    TakeQueued();
  }

  QAccessibleInterface* Iface(int id) const { return QAccessible::queryAccessibleInterface(host->Widget(id)); }
  QWindow* Native() const { return host->Window()->windowHandle(); }

  std::unique_ptr<QtDialogHost> host;
  CZelvaneDlg dlg;
};

struct ControlCase {
  int id;
  bool workable;  // shown and enabled in the state Reset leaves
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.id; }

class QtActionTable : public QtAccessibilityTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(QtActionTable, EveryActionIsTheControlsClickOrChangesNothing) {
  enum class Expect { AsClick, Nothing };
  struct Action {
    const char* name;
    std::function<void(QtAccessibilityTest&, int)> run;
    Expect onEnabled;
  };
  const auto accessibleAction = [](const QString& name) {
    return [name](QtAccessibilityTest& t, int id) { t.Iface(id)->actionInterface()->doAction(name); };
  };
  const Action actions[] = {
      {"Toggle", accessibleAction(QAccessibleActionInterface::toggleAction()), Expect::AsClick},
      {"Press", accessibleAction(QAccessibleActionInterface::pressAction()), Expect::AsClick},
      {"Click (no such action)", accessibleAction(QStringLiteral("Click")), Expect::Nothing},
      {"SetFocus", accessibleAction(QAccessibleActionInterface::setFocusAction()), Expect::Nothing},
      {"Space",
       [](QtAccessibilityTest& t, int id) {
         t.host->SetFocus(id);  // a disabled control takes no focus: the press goes to the window
         QTest::keyClick(t.Native(), Qt::Key_Space);
       },
       Expect::AsClick},
      {"set the value text",
       [](QtAccessibilityTest& t, int id) {
         t.Iface(id)->setText(QAccessible::Value, QStringLiteral("1"));
         t.Iface(id)->setText(QAccessible::Name, QStringLiteral("checked"));
       },
       Expect::Nothing},
      {"set the current value",
       [](QtAccessibilityTest& t, int id) {
         if (QAccessibleValueInterface* v = t.Iface(id)->valueInterface()) v->setCurrentValue(1);
       },
       Expect::Nothing},
  };
  const ControlCase c = GetParam();
  Reset();
  ASSERT_EQ(host->IsWindowVisible(c.id) && host->IsWindowEnabled(c.id), c.workable);
  // What a mouse click does, from the same state.
  const Outcome before = Take();
  QTest::mouseClick(Native(), Qt::LeftButton, {}, ConvertedRect(ItemById(c.id)).center());
  const Outcome click = Take();
  if (c.workable) {
    ASSERT_NE(click, before) << "a click must do something for the table to mean anything";
  } else {
    ASSERT_EQ(click, before);
  }
  for (const Action& a : actions) {
    SCOPED_TRACE(a.name);
    Reset();
    ASSERT_EQ(Take(), before);
    a.run(*this, c.id);
    EXPECT_EQ(Take(), c.workable && a.onEnabled == Expect::AsClick ? click : before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryButtonOfTheDialog, QtActionTable,
    ::testing::Values(ControlCase{IDC_STEP_SET_SERIAL, false},       // not a step of this layout: hidden, disabled
                      ControlCase{IDC_STEP_CALIB_SEQUENTIAL, true},  // the checked step
                      ControlCase{IDC_STEP_TEST_SEQUENTIAL, true}, ControlCase{IDC_STEP_CALIB_HANDBRAKE, true},
                      ControlCase{IDC_STEP_TEST_HANDBRAKE, true},
                      ControlCase{IDC_CHECK_HANDBRAKE, false},  // the unit's switch, shown
                      ControlCase{IDC_CHECK_SEQUENTIAL, false}, ControlCase{IDC_FINE_TUNE, true},
                      ControlCase{IDC_NEXT_SAVE, true}));

TEST_F(QtAccessibilityTest, ToggleOnAStepRadioEntersThatStepAndOnlyThat) {
  // The way a degenerate calibration was once saved: Toggle two radios, then save.
  Reset();
  Iface(IDC_STEP_CALIB_HANDBRAKE)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(host->GetCheck(IDC_STEP_CALIB_HANDBRAKE), BST_CHECKED);
  EXPECT_EQ(host->GetCheck(IDC_STEP_CALIB_SEQUENTIAL), BST_UNCHECKED) << "the step left";
  const std::vector<Bytes> entered = TakeQueued();
  Reset();
  dlg.OnStepCalibrateHandbrake();
  EXPECT_EQ(entered, TakeQueued()) << "the step's whole command sequence";
  Iface(IDC_STEP_CALIB_HANDBRAKE)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(host->GetCheck(IDC_STEP_CALIB_HANDBRAKE), BST_CHECKED) << "a toggle never unchecks a step";
  int checked = 0;
  for (int id : {IDC_STEP_SET_SERIAL, IDC_STEP_CALIB_SEQUENTIAL, IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_CALIB_HANDBRAKE,
                 IDC_STEP_TEST_HANDBRAKE}) {
    checked += host->GetCheck(id) == BST_CHECKED ? 1 : 0;
  }
  EXPECT_EQ(checked, 1);
}

TEST_F(QtAccessibilityTest, TheTreeNamesRolesAndStates) {
  Reset();
  QAccessibleInterface* windowIface = QAccessible::queryAccessibleInterface(host->Window());
  ASSERT_NE(windowIface, nullptr);
  // The five steps: radio buttons, together the window's only ones, the current one checked.
  int radios = 0;
  for (int i = 0; i < windowIface->childCount(); ++i)
    radios += windowIface->child(i)->role() == QAccessible::RadioButton;
  EXPECT_EQ(radios, 5);
  for (int id : {IDC_STEP_SET_SERIAL, IDC_STEP_CALIB_SEQUENTIAL, IDC_STEP_TEST_SEQUENTIAL, IDC_STEP_CALIB_HANDBRAKE,
                 IDC_STEP_TEST_HANDBRAKE}) {
    QAccessibleInterface* r = Iface(id);
    EXPECT_EQ(r->role(), QAccessible::RadioButton) << id;
    EXPECT_EQ(r->parent()->object(), host->Window());
    EXPECT_EQ(r->text(QAccessible::Name).toStdWString(), host->GetWindowText(id));
    EXPECT_TRUE(r->state().checkable);
    EXPECT_EQ(r->state().checked, id == IDC_STEP_CALIB_SEQUENTIAL) << id;
    EXPECT_EQ(r->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()),
              id != IDC_STEP_SET_SERIAL)
        << "a step that is not shown takes no action";
  }
  for (int id : {IDC_CHECK_HANDBRAKE, IDC_CHECK_SEQUENTIAL}) {
    EXPECT_EQ(Iface(id)->role(), QAccessible::CheckBox);
    EXPECT_TRUE(Iface(id)->state().disabled);
    EXPECT_FALSE(Iface(id)->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  }
  EXPECT_TRUE(Iface(IDC_CHECK_SEQUENTIAL)->state().checked);
  EXPECT_EQ(Iface(IDC_FINE_TUNE)->role(), QAccessible::CheckBox);
  EXPECT_EQ(Iface(IDC_FINE_TUNE)->text(QAccessible::Name), QStringLiteral("Fine-Tune Adjustment"));
  EXPECT_EQ(Iface(IDC_NEXT_SAVE)->role(), QAccessible::Button);

  // The serial box is named by its label.
  QAccessibleInterface* serial = Iface(IDC_SERIAL_EDIT);
  EXPECT_TRUE(serial->text(QAccessible::Name).startsWith(QStringLiteral("Serial Number:")))
      << serial->text(QAccessible::Name).toStdString();
  const auto labels = serial->relations(QAccessible::Label);
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0].first->object(), host->Widget(IDC_LABEL_SERIAL_CAPTION));

  // The pictures, named; hidden until a result.
  EXPECT_EQ(Iface(IDC_BITMAP_OK)->text(QAccessible::Name), QStringLiteral("OK"));
  EXPECT_EQ(Iface(IDC_BITMAP_FAIL)->text(QAccessible::Name), QStringLiteral("FAIL"));
  EXPECT_TRUE(Iface(IDC_BITMAP_OK)->state().invisible);

  // The graph and the button boxes, where they are drawn, with what they show.
  dlg.m_dwIntensityChangeTime = host->timeGetTime() - 10000;
  dlg.m_byAxis = 150, dlg.m_byUpPos = 175, dlg.m_byDownPos = 125, dlg.m_byAxisMin = 120, dlg.m_byAxisMax = 200;
  host->SetCheck(IDC_FINE_TUNE, BST_CHECKED);  // the positions stay as set
  dlg.m_nSwitchTo = 0;
  dlg.DrawLiveView();
  const QPoint origin = host->Window()->mapToGlobal(QPoint(0, 0));
  QAccessibleInterface* graphIface = windowIface->childAt(origin.x() + 300, origin.y() + 60);
  ASSERT_NE(graphIface, nullptr);
  EXPECT_EQ(graphIface->role(), QAccessible::Chart);
  EXPECT_EQ(graphIface->text(QAccessible::Name), QStringLiteral("Analog Axis graph"));
  EXPECT_EQ(graphIface->text(QAccessible::Value), QStringLiteral("Lever 150, captured 120 to 200, Up 175, Down 125"));
  const QStringList boxNames{QStringLiteral("- / Button 1"), QStringLiteral("+ / Button 2"),
                             QStringLiteral("(!) / Button 3")};
  for (int i = 0; i < 3; ++i) {
    QAccessibleInterface* box = windowIface->childAt(origin.x() + 34 + 28 * i, origin.y() + 150);
    ASSERT_NE(box, nullptr) << i;
    EXPECT_EQ(box->role(), QAccessible::Indicator);
    EXPECT_EQ(box->text(QAccessible::Name), boxNames[i]);
    EXPECT_EQ(box->text(QAccessible::Value), QStringLiteral("Released"));
  }
  // Areas take no clicks: the window's own mouse handling still gets what lands on the graph.
  EXPECT_NE(host->Window()->childAt(QPoint(300, 60)), graphIface->object());
}

TEST_F(QtAccessibilityTest, AShownResultIsInTheTreeByItsName) {
  struct Case {
    bool passed;
    std::uint8_t flags;
    int shown;
    const char* name;
  };
  for (const Case& c : {Case{true, 0x49, IDC_BITMAP_OK, "OK"}, Case{false, 0x49, IDC_BITMAP_FAIL, "FAIL"},
                        Case{true, 0x4B, IDC_SWITCH_PROMPT, "Incomplete!"}}) {
    dlg.m_byProductionFlags = c.flags;
    dlg.ShowTestResult(c.passed);
    for (int id : {IDC_BITMAP_OK, IDC_BITMAP_FAIL, IDC_SWITCH_PROMPT}) {
      EXPECT_EQ(Iface(id)->state().invisible, id != c.shown) << c.name << " " << id;
    }
    EXPECT_EQ(Iface(c.shown)->text(QAccessible::Name), QString::fromLatin1(c.name));
  }
}

}  // namespace
