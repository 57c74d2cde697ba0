#pragma once
// The unit's non-volatile window as a 16 x 16 grid of hex bytes: calibration fields tinted, named
// in their tool tips, a byte just written highlighted for a moment. A trainer may set any byte by
// hand: double-click a cell and type two hex digits.
#include <QColor>
#include <QTableWidget>
#include <array>
#include <chrono>

#include "vunit/virtual_unit.h"

namespace vunit {

class MemoryGrid : public QTableWidget {
 public:
  explicit MemoryGrid(VirtualUnit& unit, QWidget* parent = nullptr);

  // Shows the window as the unit holds it now; bytes that changed since the last call light up.
  void Refresh();

  static QColor WrittenColour() { return {255, 214, 102}; }      // a byte the tool wrote a moment ago
  static QColor CalibrationColour() { return {222, 235, 255}; }  // a byte of a named field

 private:
  void SetUpCells();
  void FitToCells();
  void OnEdited(QTableWidgetItem* item);

  VirtualUnit& unit_;
  NonVolatileMemory shown_{};
  bool everShown_ = false;
  bool showing_ = false;  // the grid's own updates are not edits
  std::array<std::chrono::steady_clock::time_point, kNonVolatileSize> changedAt_{};
};

}  // namespace vunit
