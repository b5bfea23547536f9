#pragma once
// A read-only model over one log table (TimeLog, ServerLog or EventLog) for a range of
// local days. Only the row count is read on a range change; rows are read page by page as
// the grid draws them (a few pages kept), so a log of millions of records opens at once and
// memory stays flat. The range is held as two UTC bounds from local midnights and passed
// to every statement as bound parameters.
//
// Counting a large range steps over every record in it, so a large range starts with the
// span of its record numbers as the row count (exact unless records inside were deleted)
// and is counted a slice at a time while the program is idle; when the exact count
// differs, rows are added or removed at the oldest end, so the rows already shown keep
// their records and the last row stays the newest record.

#include <QAbstractTableModel>
#include <QDate>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "config/ExportXls.h"
#include "lang/LangExtra.h"

class QTimer;

namespace sdr::store {
class TSdrDataBase;
namespace sqlite {
class Statement;
}
}  // namespace sdr::store

namespace sdr::config {

enum class LogTable { Time, Server, Event };

class LogTableModel : public QAbstractTableModel, public TRecordSource {
  Q_OBJECT

 public:
  static constexpr int kPageRows = 256;

  // Ranges whose record numbers span fewer records than this are counted at once.
  static constexpr std::int64_t kCountAtOnceBelow = 100000;
  // Records one slice of the count steps over (a few milliseconds).
  static constexpr int kCountSliceRows = 50000;

  LogTableModel(std::function<store::TSdrDataBase&()> db, LogTable table,
                QObject* parent = nullptr);

  LogTable Table() const { return table_; }
  static const char* TableName(LogTable table);
  // The log-time setting the writers of the table move forward with every record.
  static const char* LastTimeKey(LogTable table);

  // Local midnight starting `day`, as UTC (the offset valid on that date).
  static TDateTime MidnightUtc(const QDate& day);
  // Shows the records strictly after local midnight of `from` and strictly before local
  // midnight after `to`; From after To shows nothing.
  void SetRange(const QDate& from, const QDate& to);
  TDateTime Lower() const { return lower_; }
  TDateTime Upper() const { return upper_; }

  // Reads the row count again (new records of the service) and drops the kept pages.
  void Refresh();
  // False while a large range is being counted (the row count is the span of the record
  // numbers meanwhile).
  bool CountIsExact() const { return exact_; }
  // For tests: ranges spanning at least `rows` record numbers are counted while idle,
  // `sliceRows` records at a time.
  void SetCountAtOnceBelow(std::int64_t rows, int sliceRows = kCountSliceRows) {
    countAtOnceBelow_ = rows;
    sliceRows_ = sliceRows;
  }

 signals:
  // The exact count arrived: `added` rows were added at the oldest end (removed when
  // negative; none when the span was exact).
  void CountSettled(int added);
  // A read of the table failed (a damaged file): the text for the window's error box. Sent
  // once until the next Refresh; the rows that could not be read show empty meanwhile.
  void ReadFailed(const QString& text);

 public:
  // Deletes the records of the range; returns how many.
  std::int64_t DeleteRange();

  // Column 0 is ID (the page hides it).
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Display text of a cell; fetches the row's page when not kept.
  QString Text(int row, int column) const;
  void ForEachRecord(const std::function<void(const std::vector<std::string>&)>& record) override;

 private:
  // Time: stored in UTC, shown in local time; DateTime: shown as stored (ORGTIME is local).
  // Correction: the stored word ("stepped", "slewed") in the window's language.
  enum class Kind { Plain, Time, DateTime, Fixed3, Correction };
  struct Column {
    const char* field;
    int title;       // language string, -1 for none
    int unitSuffix;  // language string appended in parentheses, -1 for none
    Kind kind;
    std::optional<lang::ExtraText> extraTitle = std::nullopt;  // in place of title
  };
  using Row = std::vector<QVariant>;

  std::string SelectSql() const;
  // Pages are numbered from the newest end: page 0 holds the newest kPageRows rows, in
  // order from the newest, so a corrected count leaves the kept pages valid.
  const std::vector<Row>& Page(int page) const;
  // One slice of the count of a large range; the last one settles the count.
  void CountSlice();
  void SettleCount(std::int64_t count);
  QString Show(const QVariant& value, Kind kind) const;
  // Reports a failed read (queued: it may happen while the grid draws).
  void Failed(const std::exception& error) const;
  // A cell's text as Show() gives it, straight from the statement where it can (an export
  // turns hundreds of thousands of cells into text).
  void ExportText(const store::sqlite::Statement& s, int column, Kind kind,
                  std::string& text) const;

  std::function<store::TSdrDataBase&()> db_;
  LogTable table_;
  std::vector<Column> columns_;
  TDateTime lower_ = 0;
  TDateTime upper_ = 0;
  int count_ = 0;
  bool exact_ = true;
  std::int64_t countAtOnceBelow_ = kCountAtOnceBelow;
  int sliceRows_ = kCountSliceRows;
  // The newest record number of the table when the range was counted: pages read later
  // leave out records added since, so that rows keep their places until the next count.
  std::int64_t newestId_ = 0;
  mutable std::map<int, std::vector<Row>> pages_;
  mutable bool failed_ = false;

  // The count of a large range so far: the records up to and including the one at
  // (countedTime_, countedId_) in grid order.
  QTimer* counter_;
  std::int64_t counted_ = 0;
  double countedTime_ = 0;
  std::int64_t countedId_ = 0;
};

}  // namespace sdr::config
