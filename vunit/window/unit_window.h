#pragma once
// The operator's window onto a virtual unit: the lever, the buttons, the mode switch, the board,
// plugging, the status, the non-volatile memory and the commands arriving from the tool.
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "vunit/virtual_unit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;

namespace vunit {

class UnitWindow : public QWidget {
 public:
  explicit UnitWindow(VirtualUnit& unit, QWidget* parent = nullptr);
  ~UnitWindow() override;

 private:
  QWidget* BuildLever();
  QWidget* BuildControls();
  QWidget* BuildFaults();
  QWidget* BuildMemory();
  QWidget* BuildLog();
  void ScheduleRefresh();  // any thread
  void Refresh();
  void RefreshMemory();
  void OnLeverMoved(int position);
  void ReturnLeverToRest();
  void OnModeChosen(bool handbrake);
  void OnVariantChosen(int index);
  void OnPlugClicked();
  void OnPresetChosen();
  void OnMemoryEdited(QTableWidgetItem* item);

  VirtualUnit& unit_;
  std::atomic<bool> refreshPending_{false};
  std::uint64_t logNext_ = 0;
  NonVolatileMemory shownMemory_{};
  bool memoryShown_ = false;
  std::array<std::chrono::steady_clock::time_point, kNonVolatileSize> changedAt_{};

  QSlider* lever_ = nullptr;
  QLabel* leverText_ = nullptr;
  QCheckBox* spring_ = nullptr;
  std::array<QPushButton*, kButtonCount> buttons_{};
  std::array<QCheckBox*, kButtonCount> stuck_{};
  std::array<QLabel*, kButtonCount> reported_{};
  QRadioButton* handbrake_ = nullptr;
  QRadioButton* sequential_ = nullptr;
  QComboBox* variant_ = nullptr;
  QPushButton* plug_ = nullptr;
  QLabel* status_ = nullptr;
  QTableWidget* memory_ = nullptr;
  bool showingMemory_ = false;  // the grid's own updates are not edits
  QComboBox* preset_ = nullptr;
  std::array<QCheckBox*, kFaultCount> faults_{};
  QSpinBox* unplugAfter_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
};

}  // namespace vunit
