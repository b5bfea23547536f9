/*
 * Implements the server-list table. Its delegate paints every cell itself: the background, the row
 * icons in the SERVER cell and one line of text. While painting, it reports the width each cell
 * needs. Those widths gather in pending_, and a zero-interval single-shot timer applies them after
 * the paint through GrowColumn, which keeps the widest need per column in needed_ and lets
 * FillLastColumn stretch the last visible column. Painting, hit-testing, cursors, tooltips and the
 * press/release click check all take the icon positions from the same slot arithmetic on the
 * SERVER cell. Until Bind sets a model, most methods return early.
 */
#include "config/ServerGrid.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

#include "config/ListImages.h"
#include "config/ServerTableModel.h"
#include "lang/LangUnit.h"

namespace sdr::config {
namespace {

// Gap in pixels before the text, between icons and after the last one; a text's needed width adds
// it twice.
constexpr int kMargin = 4;

class ServerCellDelegate : public QStyledItemDelegate {
 public:
  explicit ServerCellDelegate(TServerGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    ServerTableModel* model = grid_->Model();
    if (model == nullptr) return;
    // The selected row keeps its colours when the grid loses the focus.
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    p->save();
    p->fillRect(option.rect, selected ? palette.color(QPalette::Active, QPalette::Highlight)
                                      : palette.color(QPalette::Active, QPalette::Base));
    // `left` steps past every icon slot up to IconCount, drawn or not, so SERVER text starts at
    // the same x in every row. With 3 icons of width w, that x is rect.left + 4 + 3·(w + 4).
    int left = option.rect.left() + kMargin;
    if (index.column() == model->ColumnOf(ServerTableModel::Field::Server)) {
      for (int i = 0; i < grid_->IconCount(); ++i) {
        const auto icon = static_cast<TServerGrid::Icon>(i);
        if (grid_->HasIcon(index.row(), icon)) {
          const QPixmap& image = grid_->IconImage(icon);
          // Integer centring: a 24-pixel row with a 16-pixel image puts the image at top + 4.
          p->drawPixmap(left, option.rect.top() + (option.rect.height() - image.height()) / 2,
                        image);
        }
        left += kListImageSize + kMargin;
      }
    }
    // right() is inclusive, hence the + 1; the text box ends 4 pixels before the cell's right
    // edge.
    const QRect text(left, option.rect.top(), option.rect.right() - kMargin - left + 1,
                     option.rect.height());
    const auto align = static_cast<Qt::Alignment>(index.data(Qt::TextAlignmentRole).toInt());
    p->setFont(option.font);
    p->setPen(selected ? palette.color(QPalette::Active, QPalette::HighlightedText)
                       : palette.color(QPalette::Active, QPalette::Text));
    p->drawText(text, static_cast<int>(align) | Qt::TextSingleLine,
                index.data(Qt::DisplayRole).toString());
    p->restore();
    // Reported after every paint. NoteWidth drops widths the column already has, so repaints at
    // steady state queue nothing.
    grid_->NoteWidth(index.column(), grid_->NeededWidth(index));
  }

 private:
  TServerGrid* grid_;
};

}  // namespace

TServerGrid::TServerGrid(QWidget* parent, int iconCount)
    : QTableView(parent), iconCount_(iconCount) {
  // icons_ holds the images in Icon order for IconImage; all three are loaded even when iconCount
  // is 0 or 1.
  for (int image : {kImageDelete, kImageMoveDown, kImageMoveUp}) icons_.push_back(ListImage(image));
  setItemDelegate(new ServerCellDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setMouseTracking(true);
  setTabKeyNavigation(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Each row fits either a text line or an icon, whichever is taller, with the margin above and
  // below.
  verticalHeader()->setDefaultSectionSize(
      std::max(fontMetrics().height() + 2 * kMargin, kListImageSize + 2 * kMargin));
  horizontalHeader()->setSectionsMovable(false);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // A minimum of 1 keeps the header from raising Bind's 1-pixel starting widths.
  horizontalHeader()->setMinimumSectionSize(1);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Dragging the scroll-bar thumb scrolls the rows live (the default, said once here).
  verticalScrollBar()->setTracking(true);
  // With a zero interval, the timeout runs once control returns to the event loop, after the
  // paint. All NoteWidth calls from one paint merge into one ApplyPendingWidths.
  widthTimer_.setSingleShot(true);
  widthTimer_.setInterval(0);
  connect(&widthTimer_, &QTimer::timeout, this, &TServerGrid::ApplyPendingWidths);
}

void TServerGrid::Bind(ServerTableModel* model) {
  model_ = model;
  setModel(model);
  // Every column restarts at 1 pixel, so only measured texts and titles widen it.
  for (int c = 0; c < model->columnCount(); ++c) {
    const ServerTableModel::Field field = model->FieldOf(c);
    const bool hidden =
        field == ServerTableModel::Field::Id || field == ServerTableModel::Field::Idx;
    setColumnHidden(c, hidden);
    setColumnWidth(c, 1);
  }
  // Rows are loaded before the titles are sized and before row 0 is made current.
  model->Reload();
  ApplyTitles();
  if (model->rowCount() > 0) SelectRow(0);
}

void TServerGrid::ApplyTitles() {
  if (model_ == nullptr) return;
  // Emitting the model's headerDataChanged makes the header ask for the titles again, for instance
  // after a language change.
  model_->headerDataChanged(Qt::Horizontal, 0, model_->columnCount() - 1);
  const QFontMetrics metrics = horizontalHeader()->fontMetrics();
  for (int c = 0; c < model_->columnCount(); ++c) {
    if (isColumnHidden(c)) continue;
    const QString title = model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    GrowColumn(c, metrics.horizontalAdvance(title) + 2 * kMargin);
  }
}

bool TServerGrid::HasIcon(int row, Icon icon) const {
  if (model_ == nullptr || icon < 0 || icon >= iconCount_ || row < 0 || row >= model_->rowCount()) {
    return false;
  }
  // The last row is decided by the model's IsLastRow, not by comparing with rowCount.
  if (icon == kMoveDownIcon) return !model_->IsLastRow(row);
  if (icon == kMoveUpIcon) return row > 0;
  return true;
}

QRect TServerGrid::IconRect(int row, Icon icon) const {
  if (model_ == nullptr || icon < 0) return {};
  const int column = model_->ColumnOf(ServerTableModel::Field::Server);
  const QRect cell = visualRect(model_->index(row, column));
  // Slot n starts n·(size + 4) after the first slot, the same steps as the paint loop; icon 2
  // starts at cell.left + 4 + 2·(w + 4).
  const int left = cell.left() + kMargin + static_cast<int>(icon) * (kListImageSize + kMargin);
  return {left, cell.top() + (cell.height() - kListImageSize) / 2, kListImageSize, kListImageSize};
}

TServerGrid::Icon TServerGrid::IconAt(QPoint point, int* row) const {
  if (model_ == nullptr) return kNoIcon;
  const QModelIndex index = indexAt(point);
  if (!index.isValid() || index.column() != model_->ColumnOf(ServerTableModel::Field::Server)) {
    return kNoIcon;
  }
  for (int i = 0; i < iconCount_; ++i) {
    const auto icon = static_cast<Icon>(i);
    const QRect r = IconRect(index.row(), icon);
    // Horizontally strictly inside (4 < x < w + 4 for the first icon), vertically on it.
    if (point.x() > r.left() && point.x() < r.left() + kListImageSize && point.y() >= r.top() &&
        point.y() <= r.bottom()) {
      // Slots do not overlap, so a hit on a slot whose icon this row lacks ends the search.
      if (!HasIcon(index.row(), icon)) return kNoIcon;
      if (row != nullptr) *row = index.row();
      return icon;
    }
  }
  return kNoIcon;
}

// The values are indices into the language table, read by viewportEvent through lang::LangText; -1
// makes it hide the tooltip.
int TServerGrid::HintText(Icon icon) {
  switch (icon) {
    case kDeleteIcon:
      return 33;
    case kMoveDownIcon:
      return 34;
    case kMoveUpIcon:
      return 35;
    default:
      return -1;
  }
}

int TServerGrid::CurrentRow() const {
  if (model_ == nullptr || selectionModel() == nullptr) return -1;
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

void TServerGrid::SelectRow(int row) {
  if (model_ == nullptr || row < 0 || row >= model_->rowCount()) return;
  const QModelIndex index = model_->index(row, model_->ColumnOf(ServerTableModel::Field::Server));
  // ClearAndSelect with Rows replaces any selection with the whole row and also moves the current
  // index.
  selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(index);
}

int TServerGrid::NeededWidth(const QModelIndex& index) const {
  int width = fontMetrics().horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 2 * kMargin;
  if (model_ != nullptr && index.column() == model_->ColumnOf(ServerTableModel::Field::Server)) {
    width += iconCount_ * (kListImageSize + kMargin);
  }
  return width;
}

void TServerGrid::NoteWidth(int column, int width) {
  // Only growth is noted. When many cells of a column report, the largest width wins.
  if (width <= columnWidth(column)) return;
  int& wanted = pending_[column];
  wanted = std::max(wanted, width);
  // Not while painting: the growth runs right after this paint.
  if (!widthTimer_.isActive()) widthTimer_.start();
}

void TServerGrid::ApplyPendingWidths() {
  // The map is moved out and then cleared, because a moved-from map has an unspecified state.
  // Widths noted while these are applied start a fresh round.
  const std::map<int, int> pending = std::move(pending_);
  pending_.clear();
  for (const auto& [column, width] : pending) GrowColumn(column, width);
}

void TServerGrid::GrowColumn(int column, int width) {
  int& needed = needed_[column];
  needed = std::max(needed, width);
  // The last visible column is skipped here; FillLastColumn gives it the larger of its need and
  // the space left over.
  if (column != LastVisibleColumn() && width > columnWidth(column)) setColumnWidth(column, width);
  FillLastColumn();
}

int TServerGrid::LastVisibleColumn() const {
  if (model_ == nullptr) return -1;
  for (int c = model_->columnCount() - 1; c >= 0; --c) {
    if (!isColumnHidden(c)) return c;
  }
  return -1;
}

void TServerGrid::FillLastColumn() {
  const int last = LastVisibleColumn();
  if (last < 0) return;
  int others = 0;
  for (int c = 0; c < model_->columnCount(); ++c) {
    if (c != last && !isColumnHidden(c)) others += columnWidth(c);
  }
  // The last column fills the grid; what it fills beyond its own texts gives way when
  // another column grows, so the grid needs no horizontal scroll bar for nothing.
  const auto it = needed_.find(last);
  // A last column that was never measured counts as needing 1 pixel.
  const int needed = it == needed_.end() ? 1 : it->second;
  // Example: viewport 600, other columns 450, need 120 gives 150. If the others grow to 550, the
  // width drops to 120, and only then does the row overflow.
  const int width = std::max(needed, viewport()->width() - others);
  if (width != columnWidth(last)) setColumnWidth(last, width);
}

void TServerGrid::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  // The viewport width changed, so the space left over is worked out again.
  FillLastColumn();
}

void TServerGrid::mouseMoveEvent(QMouseEvent* event) {
  QTableView::mouseMoveEvent(event);
  if (IconAt(event->position().toPoint()) != kNoIcon) {
    viewport()->setCursor(Qt::PointingHandCursor);
  } else {
    viewport()->unsetCursor();
    // Leaving an icon hides its hint straight away instead of letting it linger.
    QToolTip::hideText();
  }
}

void TServerGrid::leaveEvent(QEvent* event) {
  QTableView::leaveEvent(event);
  viewport()->unsetCursor();
}

bool TServerGrid::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int text = HintText(IconAt(help->pos()));
    if (text >= 0) {
      QToolTip::showText(help->globalPos(), QString::fromStdString(lang::LangText(text)),
                         viewport());
    } else {
      QToolTip::hideText();
    }
    // Every tooltip event is used up here, even when the hint is hidden, so the view's own item
    // tooltips never show.
    return true;
  }
  return QTableView::viewportEvent(event);
}

void TServerGrid::mousePressEvent(QMouseEvent* event) {
  // A left press records the icon and row under it; any other button clears the pressed icon.
  pressedIcon_ = event->button() == Qt::LeftButton
                     ? IconAt(event->position().toPoint(), &pressedRow_)
                     : kNoIcon;
  QTableView::mousePressEvent(event);
}

void TServerGrid::mouseReleaseEvent(QMouseEvent* event) {
  QTableView::mouseReleaseEvent(event);
  int row = -1;
  const Icon icon = IconAt(event->position().toPoint(), &row);
  // Every release resets pressedIcon_, so an old press cannot pair with a later release.
  const Icon pressed = std::exchange(pressedIcon_, kNoIcon);
  // A click counts only when the press and the release fall on the same icon of the same row;
  // dragging off cancels it.
  if (event->button() == Qt::LeftButton && icon != kNoIcon && icon == pressed &&
      row == pressedRow_) {
    emit iconClicked(row, icon);
  }
}

}  // namespace sdr::config
