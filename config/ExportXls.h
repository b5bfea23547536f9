#pragma once
// ExportGridToXls: the records of a grid's data set, as the grid shows them, into a new
// workbook. Sheet "1" holds the titles of the visible columns and up to 65,535 records;
// more go to sheets "2", "3", ... each with the title row. With no records the workbook
// holds one sheet with the title row only, under the writer's default name.

#include <QString>
#include <functional>
#include <string>
#include <vector>

class QTableView;

namespace sdr::config {

// A grid model that can hand out every record in grid order without keeping them: the
// export of a long list then streams instead of loading the whole list into the grid.
class TRecordSource {
 public:
  virtual ~TRecordSource() = default;
  // Calls `record` with the display text of every model column (UTF-8), record by record.
  virtual void ForEachRecord(
      const std::function<void(const std::vector<std::string>&)>& record) = 0;
};

// Data rows per sheet below its title row.
inline constexpr int kRowsPerSheet = 65535;

// Throws xls::XlsError (file not writable, ...) or the model's store error; the grid's
// drawing is suspended meanwhile and restored on every path.
void ExportGridToXls(const QString& fileName, QTableView& grid);

}  // namespace sdr::config
