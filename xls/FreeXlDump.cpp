#include "xls/FreeXlDump.h"

#include <freexl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "xls/FormulaResults.h"
#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

std::string FreeXlReason(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "not enough memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "not an Excel 97-2003 workbook";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
      return "file truncated or unreadable";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "no workbook inside the file";
    case FREEXL_INVALID_CHARACTER:
    case FREEXL_UNSUPPORTED_CHARSET:
      return "text in an unsupported character set";
    default:
      return "damaged workbook, or one FreeXL cannot read (FreeXL error " + std::to_string(code) +
             ")";
  }
}

// Owns a FreeXL handle; FreeXL wants the handle of a failed open released too.
class Handle {
 public:
  Handle(const char* path, bool layoutOnly) {
    const int code = layoutOnly ? freexl_open_info(path, &handle_) : freexl_open(path, &handle_);
    check(code);
  }
  ~Handle() {
    if (handle_ != nullptr) freexl_close(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const void* get() const { return handle_; }
  static void check(int code) {
    if (code != FREEXL_OK) throw XlsError(FreeXlReason(code));
  }

 private:
  const void* handle_ = nullptr;
};

void AppendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

void AppendText(std::string& out, const std::string& text) {
  AppendU32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::string CellText(const FreeXL_CellValue& value) {
  switch (value.type) {
    case FREEXL_CELL_INT:
      return std::to_string(value.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return FormatNumber(value.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      return value.value.text_value != nullptr ? value.value.text_value : "";
    default:
      return {};
  }
}

// Sheet count, after refusing what a list never is: a password-protected workbook, one
// without sheets, or a sheet announcing more cells than kMaxSheetCells (FreeXL would
// allocate room for every announced cell).
unsigned CheckLayout(const char* path) {
  const Handle info(path, true);
  unsigned sheets = 0;
  unsigned obfuscated = 0;
  Handle::check(freexl_get_info(info.get(), FREEXL_BIFF_SHEET_COUNT, &sheets));
  Handle::check(freexl_get_info(info.get(), FREEXL_BIFF_PASSWORD, &obfuscated));
  if (obfuscated == FREEXL_BIFF_OBFUSCATED) throw XlsError("workbook protected by a password");
  if (sheets == 0) throw XlsError("workbook without sheets");
  for (unsigned sheet = 0; sheet < sheets; ++sheet) {
    unsigned int rows = 0;
    unsigned short columns = 0;
    Handle::check(freexl_select_active_worksheet(info.get(), static_cast<unsigned short>(sheet)));
    Handle::check(freexl_worksheet_dimensions(info.get(), &rows, &columns));
    if (std::uint64_t{rows} * columns > WorkbookReader::kMaxSheetCells) {
      throw XlsError("sheet " + std::to_string(sheet + 1) + " announces " + std::to_string(rows) +
                     " rows of " + std::to_string(columns) + " columns, more than a list can have");
    }
  }
  return sheets;
}

}  // namespace

std::string DumpWorkbook(const char* path) {
  const unsigned sheets = CheckLayout(path);
  // FreeXL passes formula cells over; their stored results fill the gaps. A container
  // FreeXL reads but this cannot leaves the formula cells empty, as before. Read before
  // FreeXL opens the file, so the two never hold the file at the same time.
  FormulaResults formulas;
  try {
    formulas = ReadFormulaResults(path);
  } catch (const std::exception&) {  // XlsError, or no memory for them
    formulas.clear();
  }
  const Handle book(path, false);
  std::string out;
  AppendU32(out, sheets);
  for (unsigned sheet = 0; sheet < sheets; ++sheet) {
    const char* name = nullptr;
    Handle::check(freexl_get_worksheet_name(book.get(), static_cast<unsigned short>(sheet), &name));
    Handle::check(freexl_select_active_worksheet(book.get(), static_cast<unsigned short>(sheet)));
    unsigned int rows = 0;
    unsigned short columns = 0;
    Handle::check(freexl_worksheet_dimensions(book.get(), &rows, &columns));
    AppendText(out, name != nullptr ? name : "");
    AppendU32(out, rows);
    AppendU32(out, columns);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> emptyFormulas;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue value{};
        Handle::check(freexl_get_cell_value(book.get(), r, c, &value));
        std::string text = CellText(value);
        if (text.empty() && !formulas.empty()) {
          const auto formula = formulas.find({sheet, r, c});
          if (formula != formulas.end()) {
            text = formula->second.text;
            if (!formula->second.stored) emptyFormulas.emplace_back(r, c);
          }
        }
        AppendText(out, text);
      }
    }
    AppendU32(out, static_cast<std::uint32_t>(emptyFormulas.size()));
    for (const auto& [r, c] : emptyFormulas) {
      AppendU32(out, r);
      AppendU32(out, c);
    }
  }
  return out;
}

}  // namespace sdr::xls
