// A marker dragged with the mouse in the real window, and the dragged value saved into a unit:
// the tool, the Qt back end and an in-process virtual unit, in real time with bounded waits.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <filesystem>

#include "app/zelvane_dlg.h"
#include "platform/qt/qt_dialog_host.h"
#include "vunit/virtual_unit.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

TEST(QtFineTune, DraggedMarkerIsWhatNextSaveWrites) {
  const fs::path unitsDir = fs::path(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()) / "drag-units";
  fs::create_directories(unitsDir);
  fs::permissions(unitsDir, fs::perms::owner_all, fs::perm_options::replace);
  vunit::UnitOptions unitOptions;
  unitOptions.dir = unitsDir.string();
  unitOptions.reportsPerSecond = 100;
  vunit::VirtualUnit unit(unitOptions);
  ASSERT_TRUE(unit.Plug()) << unit.LastError();
  unit.SetLever(0.42);

  QtHostOptions options;
  options.unitsDir = unitsDir.string();
  options.useUdev = false;
  QtDialogHost host(options);
  CZelvaneDlg dlg;
  dlg.Create(host);
  host.Show();
  QWidget* window = host.Window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(dlg.m_bDeviceFound);

  // Past the post-connect reads and the settle time, with the lever moved across part of its
  // travel (away from the ends, where the intensity would step down).
  ASSERT_TRUE(QTest::qWaitFor([&] { return !host.TimerActive(kTimerPostConnect); }, 5000));
  QTest::qWait(1000);
  unit.SetLever(0.58);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_byAxisMax > dlg.m_byAxisMin + 100 && dlg.m_anMarkerX[0] > 0; }, 5000))
      << int(dlg.m_byAxisMin) << ".." << int(dlg.m_byAxisMax);
  ASSERT_TRUE(host.IsWindowEnabled(IDC_NEXT_SAVE));

  int left = 0, width = 0;
  dlg.HitTestMarker(left, width, 0, 0);
  const int y = 55;  // on the track
  const QPoint grab(left + dlg.m_anMarkerX[0], y);
  QTest::mouseMove(window, grab);
  QTest::mousePress(window, Qt::LeftButton, {}, grab);
  ASSERT_EQ(dlg.m_nDragMarker, 0);
  EXPECT_EQ(host.GetCheck(IDC_FINE_TUNE), BST_CHECKED);
  const int target = left + 3 + (dlg.m_byDownPos + 20) * 546 / 255;
  QTest::mouseMove(window, QPoint(target, y));
  QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(target, y));
  EXPECT_EQ(dlg.m_nDragMarker, -1);
  const std::uint8_t dragged = dlg.m_byUpPos;
  EXPECT_EQ(dragged, (target - left) * 255 / (width - 8));

  QTest::qWait(300);  // reports keep coming: fine-tuning holds the dragged value
  ASSERT_EQ(dlg.m_byUpPos, dragged);
  QTest::mouseClick(host.Widget(IDC_NEXT_SAVE), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return unit.NonVolatile()[0x7E] == dragged; }, 5000))
      << "stored " << int(unit.NonVolatile()[0x7E]) << ", dragged " << int(dragged);
  EXPECT_EQ(unit.NonVolatile()[0x7F], dlg.m_byDownPos);
  dlg.OnClose();
}

}  // namespace
