// The virtual unit's memory grid, offscreen: a byte typed into a cell goes into the unit, a typing
// error puts the old byte back, and the fields carry their names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "tests/support/scratch_files.h"
#include "vunit/window/memory_grid.h"

namespace vunit {
namespace {

// Drives a memory grid widget over a virtual unit, through simulated mouse and key input, and
// checks both sides. Type edits a cell as a user would, after which the tests compare the unit's
// non-volatile bytes with the text from Shown. The last test goes the other way: it pokes the unit
// directly, refreshes the grid and reads the cell. Each test gets its own directory, unit and
// grid.
class MemoryGridTest : public ::testing::Test {
 protected:
  MemoryGridTest() : unit_(Options()), grid_(unit_) { grid_.Refresh(); }
  UnitOptions Options() {
    UnitOptions o;
    o.dir = dir_.Path() + "/units";
    o.reportsPerSecond = 0;
    return o;
  }
  // Types text into the cell of address as a trainer does: double-click, type, Return.
  void Type(std::uint16_t address, const QString& text) {
    // Sixteen bytes make a row: 0x8078 is offset 0x78 (120) from 0x8000, so row 7, column 8.
    const int offset = address - kNonVolatileBase;
    QTableWidgetItem* cell = grid_.item(offset / 16, offset % 16);
    grid_.show();
    const QRect rect = grid_.visualItemRect(cell);
    QTest::mouseClick(grid_.viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(grid_.viewport(), Qt::LeftButton, {}, rect.center());
    auto* editor = grid_.viewport()->findChild<QLineEdit*>();
    // A failed assertion here returns from Type only; the calling test carries on with its own
    // checks.
    ASSERT_NE(editor, nullptr) << "a double-click opens the cell for typing";
    // With the old text selected, the typed keys replace it instead of adding to it.
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
  }
  QString Shown(std::uint16_t address) {
    const int offset = address - kNonVolatileBase;
    return grid_.item(offset / 16, offset % 16)->text();
  }

  // Declaration order matters: Options() reads dir_ while unit_ is being built, and grid_ is built
  // from unit_.
  TempDir dir_;
  VirtualUnit unit_;
  MemoryGrid grid_;
};

TEST_F(MemoryGridTest, ATypedByteGoesIntoTheUnit) {
  EXPECT_EQ(Shown(addr::kProductionFlags), "FF") << "erased";
  Type(addr::kProductionFlags, "49");
  EXPECT_EQ(unit_.NonVolatile()[addr::kProductionFlags - kNonVolatileBase], 0x49);
  EXPECT_EQ(Shown(addr::kProductionFlags), "49");
  bool logged = false;
  for (const std::string& line : unit_.RecentLog()) logged |= line.find("poke 0x8007: 49") != std::string::npos;
  EXPECT_TRUE(logged) << "the edit is a poke, logged as one";
}

TEST_F(MemoryGridTest, ATypingErrorPutsTheOldByteBack) {
  Type(addr::kUpThreshold, "G1");
  EXPECT_EQ(unit_.NonVolatile()[addr::kUpThreshold - kNonVolatileBase], 0xFF);
  EXPECT_EQ(Shown(addr::kUpThreshold), "FF");
  // Valid hex this time, but 0x100 is 256, one above the largest byte, 0xFF.
  Type(addr::kUpThreshold, "100");
  EXPECT_EQ(Shown(addr::kUpThreshold), "FF") << "more than a byte";
}

TEST_F(MemoryGridTest, FieldsAreNamedAndTinted) {
  // The record starts at 0x8076, so two bytes in is 0x8078.
  const int record = addr::kHandbrakeRecord + 2 - kNonVolatileBase;
  QTableWidgetItem* rest = grid_.item(record / 16, record % 16);
  EXPECT_EQ(rest->toolTip(), "0x8078: Handbrake record: rest");
  EXPECT_EQ(rest->background().color(), MemoryGrid::CalibrationColour());
  QTableWidgetItem* plain = grid_.item(0, 0);
  EXPECT_EQ(plain->toolTip(), "0x8000");
  EXPECT_EQ(plain->background().style(), Qt::NoBrush);
}

TEST_F(MemoryGridTest, AByteTheUnitChangedLightsUp) {
  ASSERT_TRUE(unit_.Poke({addr::kDownThreshold, {0x7D}}));
  grid_.Refresh();
  const int offset = addr::kDownThreshold - kNonVolatileBase;
  EXPECT_EQ(Shown(addr::kDownThreshold), "7D");
  EXPECT_EQ(grid_.item(offset / 16, offset % 16)->background().color(), MemoryGrid::WrittenColour());
}

}  // namespace
}  // namespace vunit
