#pragma once
// The results that the program which saved a workbook stored with its formula cells.
// FreeXL passes formula cells over, so a list whose port reads "=100+23" would import
// empty; xlrd and spreadsheet programs show the stored result, and so does the reader.
//
// Reads the compound file and the BIFF8 records of the workbook stream itself (in the
// reader's child process, like FreeXL). Files of older BIFF versions give no results.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace sdr::xls {

struct FormulaResult {
  // False when the stored result is empty or an error value: xlwt stores every formula so,
  // since it computes none.
  bool stored = false;
  std::string text;  // as WorkbookReader::cellText gives a cell of that value
};

// Key: sheet index (worksheets in workbook order, as FreeXL counts them), row, column.
using FormulaResults =
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, FormulaResult>;

// Throws XlsError for a file whose container or records cannot be read.
FormulaResults ReadFormulaResults(const char* path);

}  // namespace sdr::xls
