/*
 * Serves one server list to a Qt view and holds in rows_ only the rows fetched so far. fetchMore
 * asks Fetch for the next kPageRows rows after the last held row and sets atEnd_ when a page comes
 * back short; Reload reads the same number of rows again from the start, and RowOfId keeps
 * fetching until an ID turns up. data and headerData turn held records into text, while
 * ForEachRecord reads the whole list in one query for TRecordSource. Read errors stop further
 * fetching and reach the window through ReadFailed.
 */
#include "config/ServerTableModel.h"

#include "config/DatabaseError.h"
#include "lang/LangUnit.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

using store::sqlite::Connection;
using store::sqlite::Statement;

// Follows the column order of every SELECT here: ID, SERVER, IDX (NULL outside NtpServer), PORT,
// STRATUM, COUNTRY.
ServerRecord ReadRecord(const Statement& s) {
  return {s.Int64(0),       s.TextOrNull(1),  s.Int64OrNull(2),
          s.Int64OrNull(3), s.Int64OrNull(4), s.TextOrNull(5)};
}

}  // namespace

ServerTableModel::ServerTableModel(std::function<store::TSdrDataBase&()> db, ServerTable table,
                                   QObject* parent)
    : QAbstractTableModel(parent), db_(std::move(db)), table_(table) {
  // Only NtpServer gets an IDX column, so model column 2 is IDX there and PORT in the catalogues.
  if (table_ == ServerTable::Ntp) {
    fields_ = {Field::Id, Field::Server, Field::Idx, Field::Port, Field::Stratum, Field::Country};
  } else {
    fields_ = {Field::Id, Field::Server, Field::Port, Field::Stratum, Field::Country};
  }
}

int ServerTableModel::ColumnOf(Field field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return static_cast<int>(i);
  }
  return -1;
}

// These are indexes into the language table; -1 comes back for ID and IDX, whose titles headerData
// writes as fixed text.
int ServerTableModel::TitleText(Field field) {
  switch (field) {
    case Field::Server:
      return 29;
    case Field::Port:
      return 31;
    case Field::Stratum:
      return 32;
    case Field::Country:
      return 28;
    default:
      return -1;
  }
}

const char* ServerTableModel::OrderField() const {
  // Rows are ordered by this key and then by ID, both in Fetch and in ForEachRecord.
  return table_ == ServerTable::Ntp ? "IDX" : "COUNTRY";
}

std::vector<ServerRecord> ServerTableModel::Fetch(int limit) const {
  const std::string key = OrderField();
  const bool ntp = table_ == ServerTable::Ntp;
  std::string sql = std::string("SELECT ID, SERVER, ") + (ntp ? "IDX" : "NULL") +
                    ", PORT, STRATUM, COUNTRY FROM " + TableName(table_);
  // Keyset paging: the rows after the last one fetched in (key, ID) order; SQLite sorts
  // NULL keys first, and a row-value comparison with NULL is never true.
  const ServerRecord* last = rows_.empty() ? nullptr : &rows_.back();
  bool lastKeyNull = false;
  if (last != nullptr) {
    lastKeyNull = ntp ? !last->idx.has_value() : !last->country.has_value();
    // With a NULL last key, ?1 is left unbound: after a last row with COUNTRY NULL and ID 40 come
    // the NULL-country rows with ID above 40, then every row that has a country.
    sql += lastKeyNull ? " WHERE (" + key + " IS NULL AND ID > ?2) OR " + key + " IS NOT NULL"
                       : " WHERE (" + key + ", ID) > (?1, ?2)";
  }
  // LIMIT ?3 is bound for every query, including the first page, where no WHERE is added.
  sql += " ORDER BY " + key + ", ID LIMIT ?3";
  std::vector<ServerRecord> page;
  db_().WithConnection([&](Connection& c) {
    // Cleared so that a rerun of the lambda does not keep a partial page.
    page.clear();
    Statement query = c.Prepare(sql);
    if (last != nullptr) {
      if (!lastKeyNull) {
        if (ntp) {
          query.Bind(1, *last->idx);
        } else {
          query.Bind(1, *last->country);
        }
      }
      query.Bind(2, last->id);
    }
    query.Bind(3, limit);
    while (query.Step()) page.push_back(ReadRecord(query));
  });
  return page;
}

int ServerTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ServerTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fields_.size());
}

bool ServerTableModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && !atEnd_;
}

void ServerTableModel::fetchMore(const QModelIndex& parent) {
  if (parent.isValid() || atEnd_) return;
  std::vector<ServerRecord> page;
  try {
    page = Fetch(kPageRows);
    // A page shorter than asked ends fetching: 600 rows come as 256, 256 and 88, and the 88 sets
    // atEnd_; with exactly 512 rows, the third fetch returns none and sets it.
    atEnd_ = static_cast<int>(page.size()) < kPageRows;
  } catch (const std::exception& e) {
    // Called while the grid draws: the error goes to the window once it is done.
    atEnd_ = true;
    // Queued so that ReadFailed is emitted after the view's current call has returned.
    QMetaObject::invokeMethod(
        this, [this, text = DatabaseErrorText(e)] { emit ReadFailed(text); }, Qt::QueuedConnection);
    return;
  }
  // An empty page sends no insert notification, since beginInsertRows needs at least one row.
  if (page.empty()) return;
  const int first = rowCount();
  beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
  rows_.insert(rows_.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
  endInsertRows();
}

void ServerTableModel::Reload() {
  // Refetches at least one page in one query: with 700 rows held, 700 are asked for, and if the
  // list now has 650, atEnd_ is set.
  const std::size_t had = std::max<std::size_t>(rows_.size(), kPageRows);
  beginResetModel();
  rows_.clear();
  atEnd_ = false;
  QString error;
  try {
    std::vector<ServerRecord> rows = Fetch(static_cast<int>(had));
    atEnd_ = rows.size() < had;
    rows_ = std::move(rows);
  } catch (const std::exception& e) {
    atEnd_ = true;
    error = DatabaseErrorText(e);
  }
  endResetModel();
  // Emitted after endResetModel so that the view has a finished reset before the error box
  // appears.
  if (!error.isEmpty()) emit ReadFailed(error);
}

int ServerTableModel::RowOfId(std::int64_t id) {
  for (;;) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == id) return static_cast<int>(i);
    }
    if (atEnd_) return -1;
    const std::size_t before = rows_.size();
    fetchMore({});
    // fetchMore sets atEnd_ on a short page or on an error, so this loop ends; each pass searches
    // the held rows again from the start.
    if (rows_.size() == before && atEnd_) return -1;
  }
}

std::string ServerTableModel::Text(const ServerRecord& r, Field field) const {
  auto number = [](const std::optional<std::int64_t>& v) {
    // A NULL number shows as empty text, as a NULL server or country does.
    return v ? std::to_string(*v) : std::string();
  };
  switch (field) {
    case Field::Id:
      return std::to_string(r.id);
    case Field::Server:
      return r.server.value_or("");
    case Field::Idx:
      return number(r.idx);
    case Field::Port:
      return number(r.port);
    case Field::Stratum:
      return number(r.stratum);
    case Field::Country:
      return r.country.value_or("");
  }
  return {};
}

QVariant ServerTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const Field field = FieldOf(index.column());
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(Text(Record(index.row()), field));
    case Qt::TextAlignmentRole:
      // Port and stratum are right-aligned, and the text fields are left-aligned.
      return (field == Field::Port || field == Field::Stratum)
                 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                 : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant ServerTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= columnCount()) {
    return {};
  }
  const Field field = FieldOf(section);
  const int text = TitleText(field);
  if (text >= 0) return QString::fromStdString(lang::LangText(text));
  return QString::fromLatin1(field == Field::Id ? "ID" : "IDX");
}

void ServerTableModel::ForEachRecord(
    const std::function<void(const std::vector<std::string>&)>& record) {
  const bool ntp = table_ == ServerTable::Ntp;
  // One unpaged query over the whole list, in the grid's order, independent of the rows fetched so
  // far.
  const std::string sql = std::string("SELECT ID, SERVER, ") + (ntp ? "IDX" : "NULL") +
                          ", PORT, STRATUM, COUNTRY FROM " + TableName(table_) + " ORDER BY " +
                          OrderField() + ", ID";
  std::vector<std::string> texts(fields_.size());
  // A read retried after a busy file starts again from the first row: skip what went out.
  std::size_t emitted = 0;
  db_().WithConnection([&](Connection& c) {
    Statement query = c.Prepare(sql);
    std::size_t seen = 0;
    while (query.Step()) {
      // Rows already passed to `record` in an earlier run of the lambda are skipped by their
      // position in the order.
      if (seen++ < emitted) continue;
      ++emitted;
      const ServerRecord r = ReadRecord(query);
      // The same texts vector is overwritten for each record, so `record` must copy whatever it
      // keeps.
      for (std::size_t i = 0; i < fields_.size(); ++i) texts[i] = Text(r, fields_[i]);
      record(texts);
    }
  });
}

}  // namespace sdr::config
