#pragma once
// ImportXlsToTable: appends the rows of the first sheet of a workbook (row 0 is the title
// row) to CommonServer or PrivateServer: column 0 SERVER, 1 PORT, 2 STRATUM, 3 COUNTRY.
// Rows without any of the four cells are skipped (other programs leave gaps). A row whose
// port or stratum is not a whole number in range (1 to 65535, 1 to 15), whose server is
// empty or whose text is too long stops the import there: the rows before it are stored,
// then ImportError says which row and why.

#include <QString>
#include <stdexcept>

#include "config/ServerListStore.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

class ImportError : public std::runtime_error {
 public:
  ImportError(const std::string& message, int stored)
      : std::runtime_error(message), stored_(stored) {}
  // Rows stored before the row that stopped the import.
  int Stored() const { return stored_; }

 private:
  int stored_;
};

// Returns the number of rows appended. Throws xls::XlsError for a file that is not a
// readable workbook (nothing stored), ImportError as above, store::StoreError for the
// database.
int ImportXlsToTable(const QString& fileName, store::TSdrDataBase& db, ServerTable table);

}  // namespace sdr::config
