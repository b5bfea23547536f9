// Writes the fuzz target's seed workbooks into the folder given as the only argument.

#include <string>

#include "xls/WorkbookWriter.h"

// Writes three seed workbooks into the folder named by its only argument, and returns 2 when there
// is not exactly one argument. The first is a one-sheet list with non-ASCII texts and fitted
// widths. The second has two sheets: one row mixing text, empty, decimal and negative cells, and
// 300 rows of 40-character texts. The third is saved with no sheets.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  using sdr::xls::Cell;
  using sdr::xls::WorkbookWriter;
  {
    WorkbookWriter book(folder + "/list.xls");
    book.addSheet("1");
    book.addRow({"Server", "Port", "Stratum", "Country"});
    book.addRow({"ntp1.example.org", "123", "1", "Germany"});
    book.addRow({"время.пример.рф", "123", "2", "Россия"});
    book.fitColumnWidths();
    book.save();
  }
  {
    WorkbookWriter book(folder + "/sheets.xls");
    book.addSheet("Erste");
    book.addCells({Cell::Text("時刻"), Cell(), Cell::Number(2.5), Cell::Number(-7)});
    book.addSheet("2");
    for (int i = 0; i < 300; ++i) book.addRow({"row " + std::to_string(i), std::string(40, 'x')});
    book.save();
  }
  WorkbookWriter(folder + "/empty.xls").save();
  return 0;
}
