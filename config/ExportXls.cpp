#include "config/ExportXls.h"

#include <QHeaderView>
#include <QTableView>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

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

// Hands rows from the thread reading the records to a thread writing the workbook, so
// reading (the database and the texts of the cells) and writing overlap. Rows travel in
// batches of copied texts; at most kBatches are under way, so memory stays flat.
class RowPipe {
 public:
  using WriteRow = std::function<void(std::span<const std::string_view>)>;

  explicit RowPipe(WriteRow writeRow)
      : writeRow_(std::move(writeRow)), writer_([this] { writeBatches(); }) {}
  // Stops the writer after the rows already sent, or at once when the reader failed.
  ~RowPipe() { finish(); }
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;

  // Throws the writer's error, if it had one, so the reading stops too.
  void add(const std::vector<std::string>& texts, const std::vector<int>& columns) {
    for (const int c : columns) {
      const std::string& text = texts[static_cast<std::size_t>(c)];
      filling_.text.append(text);
      filling_.ends.push_back(filling_.text.size());
    }
    if (++filling_.rows == kRowsPerBatch) send();
  }

  // Sends the last rows, waits for the writer and throws its error, if any.
  void close() {
    if (filling_.rows > 0) send();
    finish();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr std::size_t kRowsPerBatch = 1024;
  static constexpr std::size_t kBatches = 4;

  struct Batch {
    std::string text;               // the row's cell texts one after another
    std::vector<std::size_t> ends;  // where each cell's text ends in `text`
    std::size_t rows = 0;
  };

  void send() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return full_.size() < kBatches || error_; });
    if (error_) std::rethrow_exception(error_);
    full_.push_back(std::move(filling_));
    if (!empty_.empty()) {
      filling_ = std::move(empty_.back());
      empty_.pop_back();
    } else {
      filling_ = {};
    }
    filling_.text.clear();
    filling_.ends.clear();
    filling_.rows = 0;
    changed_.notify_all();
  }

  void finish() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
  }

  void writeBatches() {
    std::vector<std::string_view> row;
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || closed_; });
        if (full_.empty()) return;
        batch = std::move(full_.front());
        full_.pop_front();
        changed_.notify_all();
      }
      try {
        const std::size_t columns = batch.ends.size() / batch.rows;
        std::size_t start = 0;
        for (std::size_t r = 0; r < batch.rows; ++r) {
          row.clear();
          for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t end = batch.ends[r * columns + c];
            row.emplace_back(batch.text.data() + start, end - start);
            start = end;
          }
          writeRow_(row);
        }
      } catch (...) {
        const std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        full_.clear();
        changed_.notify_all();
        return;
      }
      const std::lock_guard lock(mutex_);
      empty_.push_back(std::move(batch));
    }
  }

  WriteRow writeRow_;
  Batch filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;
  std::vector<Batch> empty_;
  bool closed_ = false;
  std::exception_ptr error_;
  std::thread writer_;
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
  auto write = [&](std::span<const std::string_view> row) {
    if (sheet == 0 || rowsOnSheet == static_cast<std::uint32_t>(kRowsPerSheet)) {
      if (sheet > 0) book.fitColumnWidths();
      book.addSheet(std::to_string(++sheet));
      book.addRow(titles);
      rowsOnSheet = 0;
    }
    book.addTexts(row);
    ++rowsOnSheet;
  };

  if (auto* source = dynamic_cast<TRecordSource*>(model)) {
    RowPipe pipe(write);
    source->ForEachRecord([&](const std::vector<std::string>& texts) { pipe.add(texts, columns); });
    pipe.close();
  } else {
    // Any other model: its rows as the grid shows them, fetching to the end.
    std::vector<std::string> texts(columns.size());
    std::vector<std::string_view> row(columns.size());
    for (int r = 0;; ++r) {
      while (r >= model->rowCount() && model->canFetchMore({})) model->fetchMore({});
      if (r >= model->rowCount()) break;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        texts[i] =
            model->data(model->index(r, columns[i]), Qt::DisplayRole).toString().toStdString();
        row[i] = texts[i];
      }
      write(row);
    }
  }
  // No records: the title row alone on the writer's default sheet.
  if (sheet == 0) book.addRow(titles);
  book.fitColumnWidths();
  book.save();
}

}  // namespace sdr::config
