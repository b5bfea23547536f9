#include "config/LogTableModel.h"

#include <sqlite3.h>

#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "config/DatabaseError.h"
#include "gui/TimeText.h"
#include "lang/LangUnit.h"
#include "lang/LangWindowText.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::config {
namespace {

using store::sqlite::Connection;
using store::sqlite::Statement;

// Pages kept for drawing: the visible ones and a little around them.
constexpr std::size_t kKeptPages = 4;

QVariant ReadValue(const Statement& s, int column) {
  if (s.IsNull(column)) return {};
  switch (s.ColumnType(column)) {
    case 1:  // SQLITE_INTEGER
      return QVariant::fromValue<qlonglong>(s.Int64(column));
    case 2:  // SQLITE_FLOAT
      return s.Double(column);
    default:
      return QString::fromStdString(s.Text(column));
  }
}

// A number as QVariant's text gives it (the shortest digits that read back the same), for
// the usual case where the decimal point falls inside the digits: there the text is the
// plain decimal whatever Qt's rule for exponents. Returns false for every other number.
bool ShortestWithPointInside(double value, std::string& text) {
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (end.ec != std::errc()) return false;
  // d[.ddd]e[+-]xx
  const std::string_view written(buffer, static_cast<std::size_t>(end.ptr - buffer));
  const std::size_t e = written.find('e');
  if (e == std::string_view::npos) return false;  // inf, nan
  std::string_view mantissa = written.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  int exponent = 0;
  const std::string_view power = written.substr(e + 1);
  const char* first = power.data() + (power.starts_with('+') ? 1 : 0);
  if (std::from_chars(first, power.data() + power.size(), exponent).ec != std::errc()) {
    return false;
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (digits == "0" || point < 1 || point >= static_cast<int>(digits.size())) return false;
  text.clear();
  if (negative) text += '-';
  text.append(digits, 0, static_cast<std::size_t>(point));
  text += '.';
  text.append(digits, static_cast<std::size_t>(point));
  return true;
}

QString Lang(int index) {
  return QString::fromStdString(lang::LangText(index));
}

}  // namespace

LogTableModel::LogTableModel(std::function<store::TSdrDataBase&()> db, LogTable table,
                             QObject* parent)
    : QAbstractTableModel(parent), db_(std::move(db)), table_(table), counter_(new QTimer(this)) {
  // A slice whenever the program is idle: the grid stays responsive while a large range
  // is counted.
  counter_->setInterval(0);
  connect(counter_, &QTimer::timeout, this, &LogTableModel::CountSlice);
  columns_.push_back({"ID", -1, -1, Kind::Plain});
  columns_.push_back({"LOGTIME", 48, -1, Kind::Time});
  switch (table_) {
    case LogTable::Time:
      columns_.insert(columns_.end(),
                      {{"SERVER", 29, -1, Kind::Plain},
                       {"OFFSET", 46, 49, Kind::Fixed3},
                       {"DELAY", 47, 49, Kind::Fixed3},
                       {"STRATUM", 32, -1, Kind::Plain},
                       {"CORRECTION", -1, -1, Kind::Correction, lang::ExtraText::TitleCorrection}});
      break;
    case LogTable::Server:
      columns_.insert(columns_.end(), {{"IP", 125, -1, Kind::Plain},
                                       {"PORT", 129, -1, Kind::Plain},
                                       {"SIZE", 126, -1, Kind::Plain},
                                       {"MODE", 127, -1, Kind::Plain},
                                       {"ORGTIME", 128, -1, Kind::DateTime}});
      break;
    case LogTable::Event:
      columns_.push_back({"EVENT", 60, -1, Kind::Plain});
      break;
  }
}

const char* LogTableModel::TableName(LogTable table) {
  switch (table) {
    case LogTable::Time:
      return "TimeLog";
    case LogTable::Server:
      return "ServerLog";
    case LogTable::Event:
      break;
  }
  return "EventLog";
}

const char* LogTableModel::LastTimeKey(LogTable table) {
  switch (table) {
    case LogTable::Time:
      return "LastTimeLogTime";
    case LogTable::Server:
      return "LastServerLogTime";
    case LogTable::Event:
      break;
  }
  return "LastEventLogTime";
}

TDateTime LogTableModel::MidnightUtc(const QDate& day) {
  DateTimeFields f;
  f.year = day.year();
  f.month = day.month();
  f.day = day.day();
  return store::LocalToUniversal(EncodeDateTime(f));
}

void LogTableModel::SetRange(const QDate& from, const QDate& to) {
  lower_ = MidnightUtc(from);
  upper_ = MidnightUtc(to.addDays(1));
  Refresh();
}

std::string LogTableModel::SelectSql() const {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns_[i].field;
  }
  return sql + " FROM " + TableName(table_) +
         " WHERE LOGTIME > ?1 AND LOGTIME < ?2 ORDER BY LOGTIME, ID";
}

void LogTableModel::Failed(const std::exception& error) const {
  if (failed_) return;
  failed_ = true;
  auto* self = const_cast<LogTableModel*>(this);
  QMetaObject::invokeMethod(
      self, [self, text = DatabaseErrorText(error)] { emit self->ReadFailed(text); },
      Qt::QueuedConnection);
}

void LogTableModel::Refresh() {
  counter_->stop();
  failed_ = false;
  const std::string table = TableName(table_);
  std::int64_t count = 0;
  std::int64_t newest = 0;
  bool exact = true;
  try {
    db_().WithConnection([&](Connection& c) {
      count = 0;
      newest = 0;
      exact = true;
      // The newest record of the table, then the first and the last record of the range:
      // three look-ups in the keys, whatever the size of the range.
      Statement max = c.Prepare("SELECT MAX(ID) FROM " + table);
      if (!max.Step() || max.IsNull(0)) return;
      newest = max.Int64(0);
      auto end = [&](const char* order) -> std::int64_t {
        Statement s = c.Prepare("SELECT ID FROM " + table +
                                " WHERE LOGTIME > ?1 AND LOGTIME < ?2 AND ID <= ?3 ORDER BY " +
                                order + " LIMIT 1");
        s.Bind(1, lower_).Bind(2, upper_).Bind(3, newest);
        return s.Step() ? s.Int64(0) : -1;
      };
      const std::int64_t first = end("LOGTIME, ID");
      if (first < 0) return;  // nothing in the range
      const std::int64_t span = end("LOGTIME DESC, ID DESC") - first + 1;
      if (span >= countAtOnceBelow_) {
        count = span;
        exact = false;
        return;
      }
      // Small, or records not numbered in time order (the clock was set back): count now.
      Statement s = c.Prepare("SELECT COUNT(*) FROM " + table +
                              " WHERE LOGTIME > ?1 AND LOGTIME < ?2 AND ID <= ?3");
      s.Bind(1, lower_).Bind(2, upper_).Bind(3, newest);
      if (s.Step()) count = s.Int64(0);
    });
  } catch (const std::exception& e) {
    // Nothing of the range could be counted: an empty grid and the error box.
    count = 0;
    newest = 0;
    exact = true;
    Failed(e);
  }
  beginResetModel();
  count_ = static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
  exact_ = exact;
  newestId_ = newest;
  pages_.clear();
  endResetModel();
  if (!exact) {
    // From the lower bound on: LOGTIME > lower, whatever the record number.
    counted_ = 0;
    countedTime_ = lower_;
    countedId_ = std::numeric_limits<std::int64_t>::max();
    counter_->start();
  }
}

void LogTableModel::CountSlice() {
  const std::string table = TableName(table_);
  bool found = false;
  double time = 0;
  std::int64_t id = 0;
  std::int64_t rest = 0;
  try {
    db_().WithConnection([&](Connection& c) {
      // The record sliceRows_ on from the last one counted, found in the LOGTIME key;
      // past the end of the range, the rest is counted.
      Statement next = c.Prepare("SELECT LOGTIME, ID FROM " + table +
                                 " WHERE LOGTIME < ?2 AND ID <= ?3 AND (LOGTIME, ID) > (?4, ?5)"
                                 " ORDER BY LOGTIME, ID LIMIT 1 OFFSET ?1");
      next.Bind(1, sliceRows_ - 1).Bind(2, upper_).Bind(3, newestId_);
      next.Bind(4, countedTime_).Bind(5, countedId_);
      found = next.Step();
      if (found) {
        time = next.Double(0);
        id = next.Int64(1);
        return;
      }
      Statement count = c.Prepare("SELECT COUNT(*) FROM " + table +
                                  " WHERE LOGTIME < ?1 AND ID <= ?2 AND (LOGTIME, ID) > (?3, ?4)");
      count.Bind(1, upper_).Bind(2, newestId_).Bind(3, countedTime_).Bind(4, countedId_);
      rest = count.Step() ? count.Int64(0) : 0;
    });
  } catch (const std::exception& e) {
    // The file could not be read: the span stays the row count until the next refresh.
    counter_->stop();
    Failed(e);
    return;
  }
  if (found) {
    counted_ += sliceRows_;
    countedTime_ = time;
    countedId_ = id;
    return;
  }
  counter_->stop();
  SettleCount(counted_ + rest);
}

void LogTableModel::SettleCount(std::int64_t count) {
  if (exact_) return;
  const int exact =
      static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
  const int added = exact - count_;
  // Rows are numbered from the oldest, pages from the newest: the difference is made up at
  // the oldest end, and every shown row keeps its record.
  if (exact > count_) {
    beginInsertRows({}, 0, exact - count_ - 1);
    count_ = exact;
    exact_ = true;
    endInsertRows();
  } else if (exact < count_) {
    beginRemoveRows({}, 0, count_ - exact - 1);
    count_ = exact;
    exact_ = true;
    endRemoveRows();
  }
  exact_ = true;
  emit CountSettled(added);
}

std::int64_t LogTableModel::DeleteRange() {
  std::int64_t deleted = 0;
  db_().WithConnection(
      [&](Connection& c) {
        Statement s = c.Prepare(std::string("DELETE FROM ") + TableName(table_) +
                                " WHERE LOGTIME > ?1 AND LOGTIME < ?2 RETURNING ID");
        s.Bind(1, lower_).Bind(2, upper_);
        deleted = 0;
        while (s.Step()) ++deleted;
      },
      true);
  Refresh();
  return deleted;
}

const std::vector<LogTableModel::Row>& LogTableModel::Page(int page) const {
  auto found = pages_.find(page);
  if (found != pages_.end()) return found->second;
  if (pages_.size() >= kKeptPages) {
    // Drop the kept page farthest from the one asked for.
    auto far = pages_.begin();
    if (std::abs(pages_.rbegin()->first - page) > std::abs(far->first - page)) {
      far = std::prev(pages_.end());
    }
    pages_.erase(far);
  }
  // The engine steps over every row an OFFSET skips: a page in the older half of a counted
  // range is read from the oldest end, so no page skips more than half the range. While
  // the count is not known, pages are read from the newest end.
  const int fromNewest = page * kPageRows;
  const int size = std::max(0, std::min(kPageRows, count_ - fromNewest));
  const bool fromOldest = exact_ && fromNewest > count_ / 2;
  std::string fields;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) fields += ", ";
    fields += columns_[i].field;
  }
  const std::string sql = "SELECT " + fields + " FROM " + TableName(table_) +
                          " WHERE LOGTIME > ?1 AND LOGTIME < ?2 AND ID <= ?5 ORDER BY " +
                          (fromOldest ? "LOGTIME, ID" : "LOGTIME DESC, ID DESC") +
                          " LIMIT ?3 OFFSET ?4";
  std::vector<Row> rows;
  try {
    db_().WithConnection([&](Connection& c) {
      rows.clear();
      Statement s = c.Prepare(sql);
      s.Bind(1, lower_).Bind(2, upper_).Bind(5, newestId_).Bind(3, size);
      s.Bind(4, fromOldest ? count_ - fromNewest - size : fromNewest);
      while (s.Step()) {
        Row row;
        for (int i = 0; i < static_cast<int>(columns_.size()); ++i) row.push_back(ReadValue(s, i));
        rows.push_back(std::move(row));
      }
      if (fromOldest) std::reverse(rows.begin(), rows.end());
    });
  } catch (const std::exception& e) {
    // Kept empty, so drawing does not read the damaged pages again and again.
    rows.clear();
    Failed(e);
  }
  return pages_.emplace(page, std::move(rows)).first->second;
}

void LogTableModel::ExportText(const Statement& s, int column, Kind kind, std::string& text) const {
  text.clear();
  if (s.IsNull(column)) return;
  const int type = s.ColumnType(column);
  if (kind == Kind::Plain && type == SQLITE_INTEGER) {
    text = std::to_string(s.Int64(column));
  } else if (kind == Kind::Plain && type == SQLITE_TEXT) {
    text = s.Text(column);
  } else if (kind == Kind::Time && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) {
    gui::AppendLocalTimeText(s.Double(column), text);
  } else if (kind == Kind::DateTime && (type == SQLITE_INTEGER || type == SQLITE_FLOAT) &&
             gui::AppendDateTimeText(s.Double(column), text)) {
    // AppendDateTimeText wrote the text
  } else if (kind == Kind::Plain && type == SQLITE_FLOAT &&
             ShortestWithPointInside(s.Double(column), text)) {
    // ShortestWithPointInside wrote the text
  } else if (kind == Kind::Fixed3 && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) {
    char buffer[400];  // room for any double in fixed notation
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, s.Double(column),
                                   std::chars_format::fixed, 3);
    text.assign(buffer, end.ptr);
  } else {
    text = Show(ReadValue(s, column), kind).toStdString();
  }
}

QString LogTableModel::Show(const QVariant& value, Kind kind) const {
  if (!value.isValid() || value.isNull()) return {};
  switch (kind) {
    case Kind::Time:
      return gui::LocalTimeText(value.toDouble());
    case Kind::DateTime:
      if (value.canConvert<double>() && value.typeId() != QMetaType::QString) {
        std::string text;
        if (gui::AppendDateTimeText(value.toDouble(), text)) return QString::fromStdString(text);
      }
      break;
    case Kind::Fixed3:
      return QString::number(value.toDouble(), 'f', 3);
    case Kind::Correction: {
      // Other words (written by a later version) are shown as stored.
      const QString word = value.toString();
      if (word == QLatin1String("stepped")) {
        return QString::fromUtf8(lang::LangWindowText(lang::WindowText::CorrectionStepped));
      }
      if (word == QLatin1String("slewed")) {
        return QString::fromUtf8(lang::LangWindowText(lang::WindowText::CorrectionSlewed));
      }
      return word;
    }
    case Kind::Plain:
      break;
  }
  return value.toString();
}

QString LogTableModel::Text(int row, int column) const {
  if (row < 0 || row >= count_ || column < 0 || column >= columnCount()) return {};
  const int fromNewest = count_ - 1 - row;
  const std::vector<Row>& rows = Page(fromNewest / kPageRows);
  const auto index = static_cast<std::size_t>(fromNewest % kPageRows);
  if (index >= rows.size()) return {};  // records deleted since the count
  return Show(rows[index][static_cast<std::size_t>(column)],
              columns_[static_cast<std::size_t>(column)].kind);
}

int LogTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count_;
}

int LogTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant LogTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole) return Text(index.row(), index.column());
  if (role == Qt::TextAlignmentRole) {
    const bool right = columns_[static_cast<std::size_t>(index.column())].kind == Kind::Fixed3;
    return QVariant::fromValue(Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft));
  }
  return {};
}

QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= columnCount()) {
    return {};
  }
  const Column& c = columns_[static_cast<std::size_t>(section)];
  if (c.extraTitle) return QString::fromUtf8(lang::LangExtraText(*c.extraTitle));
  if (c.title < 0) return QString::fromLatin1(c.field);
  QString title = Lang(c.title);
  if (c.unitSuffix >= 0) title += QStringLiteral(" (") + Lang(c.unitSuffix) + QLatin1Char(')');
  return title;
}

void LogTableModel::ForEachRecord(
    const std::function<void(const std::vector<std::string>&)>& record) {
  // Streams the range past the kept pages, so memory stays flat for any range.
  db_().WithConnection([&](Connection& c) {
    Statement s = c.Prepare(SelectSql());
    s.Bind(1, lower_).Bind(2, upper_);
    std::vector<std::string> texts(columns_.size());
    while (s.Step()) {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        ExportText(s, static_cast<int>(i), columns_[i].kind, texts[i]);
      }
      record(texts);
    }
  });
}

}  // namespace sdr::config
