#include "config/ExportXls.h"

#include <QHeaderView>
#include <QTableView>
#include <string_view>

#include "xls/WorkbookWriter.h"

namespace sdr::config {
namespace {

// Suspends a widget's drawing for a scope, on every path out of it.
class SuspendDrawing {
 public:
  explicit SuspendDrawing(QWidget& widget) : widget_(widget), was_(widget.updatesEnabled()) {
    widget_.setUpdatesEnabled(false);
  }
  ~SuspendDrawing() { widget_.setUpdatesEnabled(was_); }
  SuspendDrawing(const SuspendDrawing&) = delete;
  SuspendDrawing& operator=(const SuspendDrawing&) = delete;

 private:
  QWidget& widget_;
  bool was_;
};

}  // namespace

void ExportGridToXls(const QString& fileName, QTableView& grid) {
  QAbstractItemModel* model = grid.model();
  if (model == nullptr) return;
  const SuspendDrawing suspended(grid);

  // The visible columns in the order the grid shows them.
  std::vector<int> columns;
  const QHeaderView* header = grid.horizontalHeader();
  for (int visual = 0; visual < header->count(); ++visual) {
    const int logical = header->logicalIndex(visual);
    if (!grid.isColumnHidden(logical)) columns.push_back(logical);
  }
  std::vector<std::string> titles;
  for (int c : columns) {
    titles.push_back(
        model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
  }

  xls::WorkbookWriter book(fileName.toStdString());
  int sheet = 0;
  std::uint32_t rowsOnSheet = 0;
  // Views of the record's texts: the writer copies each distinct text once, on its own.
  std::vector<std::string_view> row(columns.size());
  auto write = [&](const std::vector<std::string>& texts) {
    if (sheet == 0 || rowsOnSheet == static_cast<std::uint32_t>(kRowsPerSheet)) {
      if (sheet > 0) book.fitColumnWidths();
      book.addSheet(std::to_string(++sheet));
      book.addRow(titles);
      rowsOnSheet = 0;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      row[i] = texts[static_cast<std::size_t>(columns[i])];
    }
    book.addTexts(row);
    ++rowsOnSheet;
  };

  if (auto* source = dynamic_cast<TRecordSource*>(model)) {
    source->ForEachRecord(write);
  } else {
    // Any other model: its rows as the grid shows them, fetching to the end.
    std::vector<std::string> texts(static_cast<std::size_t>(model->columnCount()));
    for (int r = 0;; ++r) {
      while (r >= model->rowCount() && model->canFetchMore({})) model->fetchMore({});
      if (r >= model->rowCount()) break;
      for (int c = 0; c < model->columnCount(); ++c) {
        texts[static_cast<std::size_t>(c)] =
            model->data(model->index(r, c), Qt::DisplayRole).toString().toStdString();
      }
      write(texts);
    }
  }
  // No records: the title row alone on the writer's default sheet.
  if (sheet == 0) book.addRow(titles);
  book.fitColumnWidths();
  book.save();
}

}  // namespace sdr::config
