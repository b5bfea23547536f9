#pragma once
// A read-only table model over one server list (NtpServer, CommonServer or PrivateServer)
// that fetches its rows page by page in the list's order (keyset paging on the order key
// and ID): a list of 100,000 rows opens with its first page only, and the grid fetches
// more as it scrolls. Columns: ID, SERVER, (IDX,) PORT, STRATUM, COUNTRY.

#include <QAbstractTableModel>
#include <functional>
#include <optional>
#include <vector>

#include "config/ExportXls.h"
#include "config/ServerListStore.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

class ServerTableModel : public QAbstractTableModel, public TRecordSource {
  Q_OBJECT

 public:
  enum class Field { Id, Server, Idx, Port, Stratum, Country };
  static constexpr int kPageRows = 256;

  ServerTableModel(std::function<store::TSdrDataBase&()> db, ServerTable table,
                   QObject* parent = nullptr);

  ServerTable Table() const { return table_; }
  // The model column of a field; -1 when the table has none (IDX outside NtpServer).
  int ColumnOf(Field field) const;
  Field FieldOf(int column) const { return fields_[static_cast<std::size_t>(column)]; }
  // The column titles (string indexes of the language table) are re-read on each call.
  static int TitleText(Field field);

  // Fetched rows; the whole list once AtEnd().
  const ServerRecord& Record(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  bool AtEnd() const { return atEnd_; }
  // The last row of the whole list (not only of the rows fetched so far).
  bool IsLastRow(int row) const { return atEnd_ && row == rowCount() - 1; }
  // The row of record `id`, fetching further pages until it comes; -1 when not in the list.
  int RowOfId(std::int64_t id);

  // Reads the list again from the start, as many rows as were fetched before (at least
  // one page), so the grid keeps its place.
  void Reload();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  void ForEachRecord(const std::function<void(const std::vector<std::string>&)>& record) override;

  // Display text of a field of a record.
  std::string Text(const ServerRecord& r, Field field) const;

 signals:
  // A read of the list failed (a damaged file): the text for the window's error box. The
  // rows read before stay; fetching stops until the next Reload.
  void ReadFailed(const QString& text);

 private:
  std::vector<ServerRecord> Fetch(int limit) const;
  const char* OrderField() const;
  std::optional<std::int64_t> OrderInt(const ServerRecord& r) const;

  std::function<store::TSdrDataBase&()> db_;
  ServerTable table_;
  std::vector<Field> fields_;
  std::vector<ServerRecord> rows_;
  bool atEnd_ = false;
};

}  // namespace sdr::config
