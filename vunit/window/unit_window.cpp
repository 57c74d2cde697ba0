/*
 * Puts the unit's lever, switches, faults, memory and log on screen and lets an operator work
 * them. Widget signals call the unit directly on the GUI thread; what the unit then holds comes
 * back through Refresh(), which reads a status snapshot and the new log lines. Refresh() runs from
 * a 250 ms timer and from the unit's change callback, which may come on another thread and so only
 * queues it through ScheduleRefresh(). The callback is set after the widgets exist and taken away
 * before they are destroyed.
 */
#include "vunit/window/unit_window.h"

#include "vunit/window/memory_grid.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace vunit {

namespace {

constexpr int kLeverSteps = 1000;

const QColor kOn(46, 160, 67);
const QColor kOff(160, 160, 160);

QString Dot(bool on, const QString& text) {
  return QString("<span style='color:%1'>&#9679;</span>&nbsp;%2").arg((on ? kOn : kOff).name(), text);
}

QFont Mono() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

}  // namespace

UnitWindow::UnitWindow(VirtualUnit& unit, QWidget* parent) : QWidget(parent), unit_(unit) {
  const UnitOptions& o = unit_.Options();
  setWindowTitle(QString("Virtual unit %1 (%2:%3)")
                     .arg(QString::fromStdString(o.label))
                     .arg(o.vendorId, 4, 16, QChar('0'))
                     .arg(o.productId, 4, 16, QChar('0')));

  auto* columns = new QHBoxLayout;
  columns->addWidget(BuildLever());
  auto* middle = new QVBoxLayout;
  middle->addWidget(BuildControls());
  middle->addWidget(BuildFaults());
  middle->addWidget(BuildLog(), 1);
  columns->addLayout(middle, 1);
  columns->addWidget(BuildMemory());

  status_ = new QLabel;
  status_->setTextFormat(Qt::RichText);
  status_->setFrameShape(QFrame::StyledPanel);
  status_->setContentsMargins(6, 3, 6, 3);

  auto* top = new QVBoxLayout(this);
  top->addLayout(columns, 1);
  top->addWidget(status_);

  // Start in step with the unit.
  const UnitStatus s = unit_.Status();
  lever_->setValue(static_cast<int>(std::lround(s.lever * kLeverSteps)));
  (s.handbrakeMode ? handbrake_ : sequential_)->setChecked(true);
  // For a B699 unit this fires OnVariantChosen(), which returns at once because the unit already
  // has that board, so opening the window does not replug it.
  variant_->setCurrentIndex(s.variant == Variant::B699 ? 1 : 0);
  // Selects the name without loading it: loading is left to the Load button, so changes made to
  // the memory since the start are kept.
  if (!o.preset.empty()) preset_->setCurrentText(QString::fromStdString(o.preset));

  unit_.SetOnChange([this] { ScheduleRefresh(); });
  auto* timer = new QTimer(this);  // the counters and the fading highlights move on their own
  connect(timer, &QTimer::timeout, this, [this] { Refresh(); });
  timer->start(250);
  Refresh();
}

UnitWindow::~UnitWindow() {
  // After this returns the unit no longer calls into the window; refreshes already queued die
  // with the window, their context object.
  unit_.SetOnChange(nullptr);
}

QWidget* UnitWindow::BuildLever() {
  auto* box = new QGroupBox("Lever");
  lever_ = new QSlider(Qt::Vertical);
  lever_->setRange(0, kLeverSteps);
  lever_->setInvertedAppearance(true);  // travel 0 at the top
  lever_->setInvertedControls(true);
  lever_->setPageStep(kLeverSteps / 10);
  lever_->setTickPosition(QSlider::TicksBothSides);
  lever_->setTickInterval(kLeverSteps / 10);
  lever_->setMinimumHeight(260);
  lever_->setToolTip("Top: handbrake released / shifter pushed. Bottom: fully pulled.");
  connect(lever_, &QSlider::valueChanged, this, &UnitWindow::OnLeverMoved);
  // Emitted when a dragged handle is let go; a move by key or wheel does not spring back.
  connect(lever_, &QSlider::sliderReleased, this, [this] {
    if (spring_->isChecked()) ReturnLeverToRest();
  });

  leverText_ = new QLabel;
  leverText_->setFont(Mono());
  leverText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  spring_ = new QCheckBox("Spring return");
  spring_->setToolTip("Let go of the lever and it returns to rest, as the real one does.");
  spring_->setChecked(true);

  auto* sliderRow = new QHBoxLayout;
  sliderRow->addStretch();
  sliderRow->addWidget(lever_);
  sliderRow->addStretch();
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(new QLabel("Released"), 0, Qt::AlignHCenter);
  layout->addLayout(sliderRow, 1);
  layout->addWidget(new QLabel("Pulled"), 0, Qt::AlignHCenter);
  layout->addWidget(leverText_);
  layout->addWidget(spring_);
  return box;
}

QWidget* UnitWindow::BuildControls() {
  auto* box = new QGroupBox("Unit");
  auto* grid = new QGridLayout(box);
  AddButtons(grid);
  grid->addWidget(new QLabel("Mode switch"), 3, 0);
  grid->addLayout(BuildModeSwitch(box), 3, 1, 1, kButtonCount);

  variant_ = new QComboBox;
  // The order is a rule: OnVariantChosen() and the constructor take index 1 for B699 and 0 for
  // Standard.
  variant_->addItem("Standard (boot PID 0xB695)");
  variant_->addItem("0xB699 board (raw intensity)");
  variant_->setToolTip("Changing the board replugs the unit, as swapping the hardware would");
  // Connected after the items are added, because the first item added to an empty box becomes
  // current and emits the signal; with a B699 unit that would switch it to Standard.
  connect(variant_, &QComboBox::currentIndexChanged, this, &UnitWindow::OnVariantChosen);
  grid->addWidget(new QLabel("Board"), 4, 0);
  grid->addWidget(variant_, 4, 1, 1, kButtonCount);

  plug_ = new QPushButton;
  connect(plug_, &QPushButton::clicked, this, &UnitWindow::OnPlugClicked);
  grid->addWidget(new QLabel("USB"), 5, 0);
  grid->addWidget(plug_, 5, 1, 1, kButtonCount);
  grid->setColumnStretch(kButtonCount + 1, 1);
  return box;
}

// The three buttons: each held with the mouse, stuck by its check box, and what the unit reports.
void UnitWindow::AddButtons(QGridLayout* grid) {
  grid->addWidget(new QLabel("Buttons"), 0, 0);
  grid->addWidget(new QLabel("Stuck"), 1, 0);
  grid->addWidget(new QLabel("Reported"), 2, 0);
  for (int i = 0; i < kButtonCount; ++i) {
    const auto b = static_cast<Button>(i);
    auto* button = new QPushButton(ButtonName(b));
    button->setMinimumWidth(56);
    button->setToolTip("Hold to press");
    // Press and release are passed on separately, so the unit sees the button down for as long as
    // the mouse holds it.
    connect(button, &QPushButton::pressed, this, [this, b] { unit_.SetButton(b, true); });
    connect(button, &QPushButton::released, this, [this, b] { unit_.SetButton(b, false); });
    auto* stuck = new QCheckBox;
    stuck->setToolTip("Stuck pressed: a faulty switch");
    connect(stuck, &QCheckBox::toggled, this, [this, b](bool on) { unit_.ForceButton(b, on); });
    auto* reported = new QLabel;
    reported->setTextFormat(Qt::RichText);
    reported->setToolTip("What the live report carries: the switch, or the stored calibration");
    buttons_[static_cast<std::size_t>(i)] = button;
    stuck_[static_cast<std::size_t>(i)] = stuck;
    reported_[static_cast<std::size_t>(i)] = reported;
    grid->addWidget(button, 0, i + 1);
    grid->addWidget(stuck, 1, i + 1, Qt::AlignHCenter);
    grid->addWidget(reported, 2, i + 1, Qt::AlignHCenter);
  }
}

QLayout* UnitWindow::BuildModeSwitch(QWidget* box) {
  handbrake_ = new QRadioButton("Handbrake");
  sequential_ = new QRadioButton("Sequential");
  auto* modes = new QButtonGroup(box);
  modes->addButton(handbrake_);
  modes->addButton(sequential_);
  // A change of mode toggles both buttons, one off and one on; acting on the one going on calls
  // OnModeChosen() once.
  connect(handbrake_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) OnModeChosen(true);
  });
  connect(sequential_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) OnModeChosen(false);
  });
  auto* modeRow = new QHBoxLayout;
  modeRow->addWidget(handbrake_);
  modeRow->addWidget(sequential_);
  modeRow->addStretch();
  return modeRow;
}

QWidget* UnitWindow::BuildFaults() {
  auto* box = new QGroupBox("Faults");
  auto* grid = new QGridLayout(box);
  constexpr int kColumns = 3;
  for (int i = 0; i < kFaultCount; ++i) {
    const auto f = static_cast<Fault>(i);
    auto* check = new QCheckBox(FaultName(f));
    check->setToolTip(FaultDescription(f));
    // N is read at the moment of the toggle, so the spin box may be created after this loop. To
    // give the unit a new N while unplug-after-writes is on, switch the mode off and on again.
    connect(check, &QCheckBox::toggled, this, [this, f](bool on) { unit_.SetFault(f, on, unplugAfter_->value()); });
    faults_[static_cast<std::size_t>(i)] = check;
    grid->addWidget(check, i / kColumns, i % kColumns);
  }
  unplugAfter_ = new QSpinBox;
  unplugAfter_->setRange(1, 999);
  unplugAfter_->setPrefix("N = ");
  unplugAfter_->setToolTip("unplug-after-writes: the WriteMemory after which the unit pulls itself out");
  grid->addWidget(unplugAfter_, (kFaultCount - 1) / kColumns, (kFaultCount - 1) % kColumns + 1);
  return box;
}

QWidget* UnitWindow::BuildMemory() {
  auto* box = new QGroupBox("Non-volatile memory 0x8000-0x80FF");
  memory_ = new MemoryGrid(unit_);

  auto* legend =
      new QLabel(QString("<span style='background:%1'>&nbsp;&nbsp;&nbsp;&nbsp;</span> calibration data"
                         "&nbsp;&nbsp;&nbsp;<span style='background:%2'>&nbsp;&nbsp;&nbsp;&nbsp;</span> just written")
                     .arg(MemoryGrid::CalibrationColour().name(), MemoryGrid::WrittenColour().name()));

  preset_ = new QComboBox;
  for (const MemoryPreset& p : MemoryPresets()) {
    // The text doubles as the key: OnPresetChosen() passes it to LoadPreset(), so it must stay the
    // preset's exact name.
    preset_->addItem(p.name);
    preset_->setItemData(preset_->count() - 1, QString(p.description), Qt::ToolTipRole);
  }
  auto* load = new QPushButton("Load");
  load->setToolTip("Replace the memory with the chosen stored state");
  connect(load, &QPushButton::clicked, this, &UnitWindow::OnPresetChosen);
  auto* presetRow = new QHBoxLayout;
  presetRow->addWidget(new QLabel("Stored state"));
  presetRow->addWidget(preset_, 1);
  presetRow->addWidget(load);

  auto* layout = new QVBoxLayout(box);
  layout->addWidget(memory_);
  layout->addWidget(legend);
  layout->addLayout(presetRow);
  layout->addStretch();
  return box;
}

QWidget* UnitWindow::BuildLog() {
  auto* box = new QGroupBox("Commands from the tool");
  log_ = new QPlainTextEdit;
  log_->setReadOnly(true);
  log_->setFont(Mono());
  log_->setMaximumBlockCount(500);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  log_->setMinimumWidth(QFontMetrics(Mono()).horizontalAdvance(QString(66, QChar('0'))));
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(log_);
  return box;
}

void UnitWindow::ScheduleRefresh() {
  // exchange() returns the old value: the first caller gets false and queues, and later ones
  // return until Refresh() clears the flag. A burst of 20 changes before the event loop runs gives
  // one queued Refresh().
  if (refreshPending_.exchange(true)) return;  // one queued refresh is enough
  // Queued, because the caller may be the server thread and widgets may be touched only on the GUI
  // thread, where this object lives.
  QMetaObject::invokeMethod(
      this, [this] { Refresh(); }, Qt::QueuedConnection);
}

void UnitWindow::Refresh() {
  // Cleared before the status is read: a change that comes after the read then queues another
  // Refresh(). Cleared at the end, such a change could go unshown until the next timer tick.
  refreshPending_ = false;
  const UnitStatus s = unit_.Status();

  leverText_->setText(QString("travel   %1\nsensor   %2\nreported %3")
                          .arg(s.lever, 0, 'f', 2)
                          .arg(s.sensor, 3)
                          .arg(s.reportedLever, 3));
  for (int i = 0; i < kButtonCount; ++i) {
    // Bit i belongs to button i: 0b101 lights the first and third dots.
    const bool on = (s.buttonBits >> i) & 1;
    reported_[static_cast<std::size_t>(i)]->setText(
        QString("<span style='color:%1; font-size:large'>&#9679;</span>").arg((on ? kOn : kOff).name()));
  }
  plug_->setText(s.plugged ? "Unplug" : "Plug in");
  for (int i = 0; i < kFaultCount; ++i) {  // also those switched elsewhere, or off by themselves
    QCheckBox* check = faults_[static_cast<std::size_t>(i)];
    // A box that changes here would otherwise call SetFault(), and for unplug-after-writes
    // switched on elsewhere that would restart the write count with this window's N.
    const QSignalBlocker quiet(check);
    check->setChecked(s.faults.On(static_cast<Fault>(i)));
  }
  if (s.faults.On(Fault::UnplugAfterWrites)) {
    const QSignalBlocker quiet(unplugAfter_);
    unplugAfter_->setValue(s.faults.unplugAfterWrites);
  }

  const QString intensity = s.variant == Variant::B699
                                ? QString("intensity %1 (%2 %)").arg(s.intensity).arg(s.gainPercent, 0, 'f', 1)
                                : QString("intensity code %1 (%2 %)").arg(s.intensity).arg(s.gainPercent, 0, 'f', 1);
  QStringList parts{Dot(s.plugged, "Plugged"), Dot(s.connected, "Tool connected"),
                    Dot(s.calibrationMode, "Calibration mode"), intensity,
                    QString("%1 live reports, %2 commands").arg(s.liveReportsSent).arg(s.reportsHandled)};
  if (s.faults.Any())
    parts << QString("<span style='color:#c0392b'>faults: %1</span>").arg(QString::fromStdString(s.faults.Names()));
  status_->setText(parts.join("&nbsp;&nbsp;&nbsp;"));

  // logNext_ goes in by value and is advanced on return, so a line is appended once. The unit
  // keeps its last 200 lines; after a longer burst between two calls the older ones are skipped.
  const std::vector<std::string> lines = unit_.LogSince(logNext_, &logNext_);
  for (const std::string& line : lines) log_->appendPlainText(QString::fromStdString(line));
  // Scrolls when something was added, so that a reader who has scrolled back is left in place
  // while the log is quiet.
  if (!lines.empty()) {  // follow the newest line, from its start
    log_->horizontalScrollBar()->setValue(0);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  }
  memory_->Refresh();
}

void UnitWindow::OnPresetChosen() { unit_.LoadPreset(preset_->currentText().toStdString()); }

// The cast keeps the fraction: position 250 gives 0.25, where integer division would give 0.
void UnitWindow::OnLeverMoved(int position) { unit_.SetLever(static_cast<double>(position) / kLeverSteps); }

void UnitWindow::ReturnLeverToRest() {
  // setValue() emits valueChanged when the position differs, so the unit follows through
  // OnLeverMoved(). A rest travel of 0.5 would give position 500.
  lever_->setValue(static_cast<int>(std::lround(FirmwareModel::RestTravel(handbrake_->isChecked()) * kLeverSteps)));
}

void UnitWindow::OnModeChosen(bool handbrake) {
  unit_.SetHandbrakeMode(handbrake);
  // Rest depends on the mode, so the lever moves to the new one, unless the mouse holds it or the
  // spring is off.
  if (spring_->isChecked() && !lever_->isSliderDown()) ReturnLeverToRest();
}

void UnitWindow::OnVariantChosen(int index) {
  const Variant variant = index == 1 ? Variant::B699 : Variant::Standard;
  if (unit_.Status().variant == variant) return;
  const bool wasPlugged = unit_.Plugged();
  // Unplug() waits for the server thread. The change callback cannot hold that up, since
  // ScheduleRefresh() only queues and does not wait for this thread.
  unit_.Unplug();
  unit_.SetVariant(variant);
  if (wasPlugged) unit_.Plug();  // a failure shows in the log
}

void UnitWindow::OnPlugClicked() {
  // Asks the unit rather than the button's text, which may lag behind when a fault mode has just
  // pulled the unit out.
  if (unit_.Plugged()) unit_.Unplug();
  else unit_.Plug();  // a failure shows in the log
  Refresh();
}

}  // namespace vunit
