/*
 * Shows the unit's non-volatile bytes as hex cells and writes typed bytes back into the unit. The
 * cells are created once; after that Refresh() copies the window from the unit and rewrites the
 * cells that differ from shown_, the copy drawn last. An edit travels the other way, through
 * OnEdited() to Poke(). Both directions change cells, so showing_ marks the grid's own changes and
 * keeps them from being poked back.
 */
#include "vunit/window/memory_grid.h"

#include <QBrush>
#include <QFontDatabase>
#include <QHeaderView>
#include <QTableWidgetItem>

namespace vunit {

namespace {

constexpr int kSide = 16;  // bytes a row, and rows
constexpr auto kHighlightFor = std::chrono::seconds(3);

QFont Mono() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

QString HexByte(std::uint8_t b) { return QString("%1").arg(b, 2, 16, QChar('0')).toUpper(); }

std::uint16_t AddressOf(std::size_t offset) { return static_cast<std::uint16_t>(kNonVolatileBase + offset); }

}  // namespace

MemoryGrid::MemoryGrid(VirtualUnit& unit, QWidget* parent) : QTableWidget(kSide, kSide, parent), unit_(unit) {
  setFont(Mono());
  setEditTriggers(QAbstractItemView::DoubleClicked);
  setSelectionMode(QAbstractItemView::SingleSelection);
  SetUpCells();
  FitToCells();
  // Connected last, so that nothing done while the cells are built is taken for a typed byte.
  connect(this, &QTableWidget::itemChanged, this, &MemoryGrid::OnEdited);
}

void MemoryGrid::SetUpCells() {
  for (int i = 0; i < kSide; ++i) {
    setHorizontalHeaderItem(i, new QTableWidgetItem(QString::number(i, 16).toUpper()));
    setVerticalHeaderItem(i,
                          new QTableWidgetItem(QString("%1").arg(AddressOf(i * kSide), 4, 16, QChar('0')).toUpper()));
  }
  for (std::size_t offset = 0; offset < kNonVolatileSize; ++offset) {
    auto* item = new QTableWidgetItem;
    item->setTextAlignment(Qt::AlignCenter);
    const char* field = MemoryFieldName(AddressOf(offset));
    item->setToolTip(
        QString("0x%1%2").arg(AddressOf(offset), 4, 16, QChar('0')).arg(field ? QString(": ") + field : ""));
    setItem(static_cast<int>(offset / kSide), static_cast<int>(offset % kSide), item);
  }
}

// Exactly the grid, no scrolling.
void MemoryGrid::FitToCells() {
  const QFontMetrics fm(Mono());
  const int cellWidth = fm.horizontalAdvance("FF") + 10;
  const int cellHeight = fm.height() + 4;
  for (int i = 0; i < kSide; ++i) {
    setColumnWidth(i, cellWidth);
    setRowHeight(i, cellHeight);
  }
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setFont(Mono());
  verticalHeader()->setFont(Mono());
  verticalHeader()->setFixedWidth(fm.horizontalAdvance("80F0") + 14);
  horizontalHeader()->setFixedHeight(cellHeight);
  setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MemoryGrid::Refresh() {
  const NonVolatileMemory nv = unit_.NonVolatile();
  // setText() and setBackground() emit itemChanged at once; without the flag OnEdited() would poke
  // redrawn bytes back into the unit.
  showing_ = true;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < nv.size(); ++i) {
    QTableWidgetItem* cell = item(static_cast<int>(i / kSide), static_cast<int>(i % kSide));
    // The first call fills all cells: shown_ starts as zeros, so a zero byte would otherwise count
    // as unchanged and stay blank.
    if (!everShown_ || nv[i] != shown_[i]) {
      cell->setText(HexByte(nv[i]));
      if (everShown_) changedAt_[i] = now;
    }
    // A default time point means no change seen yet. It is tested apart because the steady clock's
    // zero may itself lie less than 3 s back. A byte changed at 10 s stays lit until 13 s.
    const bool fresh = changedAt_[i] != std::chrono::steady_clock::time_point{} && now - changedAt_[i] < kHighlightFor;
    const QBrush brush = fresh                                      ? QBrush(WrittenColour())
                         : MemoryFieldName(AddressOf(i)) == nullptr ? QBrush()
                                                                    : QBrush(CalibrationColour());
    if (cell->background() != brush) cell->setBackground(brush);
  }
  shown_ = nv;
  everShown_ = true;
  showing_ = false;
}

// "7f" pokes 0x7F; "1FF" is 511, above 0xFF, and is not poked. shown_ is left alone, so the next
// Refresh() finds a newly poked value different and highlights it.
void MemoryGrid::OnEdited(QTableWidgetItem* cell) {
  if (showing_) return;
  const auto offset = static_cast<std::size_t>(cell->row() * kSide + cell->column());
  bool ok = false;
  const uint typed = cell->text().trimmed().toUInt(&ok, 16);
  std::uint8_t value = shown_[offset];  // a typing error puts the old byte back
  if (ok && typed <= 0xFF) {
    value = static_cast<std::uint8_t>(typed);
    unit_.Poke({AddressOf(offset), {value}});
  }
  showing_ = true;
  cell->setText(HexByte(value));
  showing_ = false;
}

}  // namespace vunit
