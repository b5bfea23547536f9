#pragma once
// The grid of a server list: read-only, whole-row selection, ID and IDX hidden, columns
// that cannot be moved. Cells are drawn 4 pixels from both edges, single-line and
// vertically centred (PORT and STRATUM to the right); the selected row in the highlight
// colour whether or not the grid has the focus. Row icons sit in the SERVER cell, each
// 4 pixels after the one before. Every column starts 1 pixel wide and grows, while cells
// are drawn, to the widest of its texts and its title (+ 8 pixels, plus the icons in the
// SERVER cell) and never shrinks below that; the last column fills the rest of the grid.

#include <QPixmap>
#include <QTableView>
#include <QTimer>
#include <map>
#include <vector>

namespace sdr::config {

class ServerTableModel;

class TServerGrid : public QTableView {
  Q_OBJECT

 public:
  // Icons of the SERVER cell, in their order.
  enum Icon { kNoIcon = -1, kDeleteIcon = 0, kMoveDownIcon = 1, kMoveUpIcon = 2 };

  // iconCount: 0 (common list), 1 (delete: private list) or 3 (delete, move down, move
  // up: NTP server list).
  TServerGrid(QWidget* parent, int iconCount);

  // First showing of the page: the model, titles, hidden columns, 1-pixel start widths,
  // the first row current.
  void Bind(ServerTableModel* model);
  bool Bound() const { return model_ != nullptr; }
  ServerTableModel* Model() const { return model_; }

  // Which icons row `row` shows (move down not on the last row, move up not on the first).
  bool HasIcon(int row, Icon icon) const;
  // The icon under a point of the viewport, and its row; kNoIcon elsewhere.
  Icon IconAt(QPoint viewportPoint, int* row = nullptr) const;
  // The hint text (language table index) of an icon; -1 for none.
  static int HintText(Icon icon);
  // Where icon `icon` of row `row` is drawn, in viewport coordinates.
  QRect IconRect(int row, Icon icon) const;

  // The current (selected) row; -1 with none. SelectRow makes `row` current and visible.
  int CurrentRow() const;
  void SelectRow(int row);

  // Grows column `column` to `width` unless it is wider already; the last column takes the
  // larger of its widest text and the rest of the grid.
  void GrowColumn(int column, int width);
  // What a cell needs: its text width + 8, in the SERVER cell plus its icons.
  int NeededWidth(const QModelIndex& index) const;
  // Applies the widths noted while drawing (also runs by itself after each paint).
  void ApplyPendingWidths();

  // Re-reads the column titles (language change) and grows the columns to them.
  void ApplyTitles();

  const QPixmap& IconImage(Icon icon) const { return icons_[static_cast<std::size_t>(icon)]; }
  int IconCount() const { return iconCount_; }
  void NoteWidth(int column, int width);

 signals:
  void iconClicked(int row, int icon);

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FillLastColumn();
  int LastVisibleColumn() const;

  int iconCount_;
  std::vector<QPixmap> icons_;
  ServerTableModel* model_ = nullptr;
  std::map<int, int> pending_;
  std::map<int, int> needed_;  // widest text or title seen, per column
  QTimer widthTimer_;
  Icon pressedIcon_ = kNoIcon;
  int pressedRow_ = -1;
};

}  // namespace sdr::config
