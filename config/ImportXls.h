#pragma once
// ImportXlsToTable: appends the server rows of a workbook to CommonServer or PrivateServer:
// column 0 SERVER, 1 PORT, 2 STRATUM, 3 COUNTRY, unless the title row orders them
// otherwise. Every sheet is read, in order, so a list the export spread over several sheets
// comes back whole. A sheet's first row is its title row when it holds the list's titles
// (in any of the nine languages, in any order of the four columns: the rows below are then
// read by their titles); a first row that is a server is imported and the sheet noted as
// having no title row; a first row of other titles above servers is skipped as a title
// row. A sheet that is none of these is noted and not imported; empty sheets are passed
// over. Rows without any of the four cells are skipped (other programs leave gaps). A row
// whose port or stratum is not a whole number in range, or whose server is empty, stops
// the import: the rows before it are stored, then ImportError says which sheet, which row
// and why.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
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

// Returns the number of rows appended. Sheets not imported, and sheets without a title row,
// are described in `notes` (the window's language), also when an error stops the import.
// Throws xls::XlsError for a file that is not a readable workbook (nothing stored),
// ImportError as above, store::StoreError for the database.
// `keepGoing` as for xls::ReadOptions. Rows are stored while they arrive, a few hundred
// per transaction; a cancelled import (xls::ReadCancelled), a file found unreadable part way
// and a database error take back what was stored, so the table is as it was.
// `progress` (when given) hears of each row read: its index and the rows of its sheet.
int ImportXlsToTable(
    const QString& fileName, store::TSdrDataBase& db, ServerTable table,
    QStringList* notes = nullptr, const std::function<bool()>& keepGoing = {},
    const std::function<void(std::uint32_t row, std::uint32_t rows)>& progress = {});

}  // namespace sdr::config
