#pragma once
// The operator's window onto a virtual unit: the lever, the buttons, the mode switch, the board,
// plugging, the status, the non-volatile memory and the commands arriving from the tool.
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>

#include "vunit/virtual_unit.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;

namespace vunit {

class MemoryGrid;

class UnitWindow : public QWidget {
 public:
  explicit UnitWindow(VirtualUnit& unit, QWidget* parent = nullptr);
  ~UnitWindow() override;

 private:
  QWidget* BuildLever();
  QWidget* BuildControls();
  void AddButtons(QGridLayout* grid);
  QLayout* BuildModeSwitch(QWidget* box);
  QWidget* BuildFaults();
  QWidget* BuildMemory();
  QWidget* BuildLog();
  void ScheduleRefresh();  // any thread
  void Refresh();
  void OnLeverMoved(int position);
  void ReturnLeverToRest();
  void OnModeChosen(bool handbrake);
  void OnVariantChosen(int index);
  void OnPlugClicked();
  void OnPresetChosen();

  VirtualUnit& unit_;
  std::atomic<bool> refreshPending_{false};
  std::uint64_t logNext_ = 0;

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
  MemoryGrid* memory_ = nullptr;
  QComboBox* preset_ = nullptr;
  std::array<QCheckBox*, kFaultCount> faults_{};
  QSpinBox* unplugAfter_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
};

}  // namespace vunit
