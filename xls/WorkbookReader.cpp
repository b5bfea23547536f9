#include "xls/WorkbookReader.h"

#include <freexl.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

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
      return "damaged workbook (FreeXL error " + std::to_string(code) + ")";
  }
}

// FreeXL releases its handle on close; the handle of a failed open is released too.
void Close(const void*& handle) {
  if (handle != nullptr) freexl_close(handle);
  handle = nullptr;
}

}  // namespace

std::string FormatNumber(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

WorkbookReader::WorkbookReader(const std::filesystem::path& path) : path_(path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path_, error);
  if (error) throw XlsError("cannot read \"" + path_.string() + "\": " + error.message());
  if (size > kMaxFileSize) {
    throw XlsError("cannot read \"" + path_.string() + "\": file too large for a workbook");
  }

  // A first pass reads only the layout, so that a sheet announcing more cells than any
  // real list has is refused before the full open allocates room for all of them.
  const void* info = nullptr;
  int code = freexl_open_info(path_.c_str(), &info);
  if (code != FREEXL_OK) {
    Close(info);
    fail("", code);
  }
  unsigned sheets = 0;
  unsigned obfuscated = 0;
  code = freexl_get_info(info, FREEXL_BIFF_SHEET_COUNT, &sheets);
  if (code == FREEXL_OK) code = freexl_get_info(info, FREEXL_BIFF_PASSWORD, &obfuscated);
  std::string refusal;
  if (code == FREEXL_OK && obfuscated == FREEXL_BIFF_OBFUSCATED) {
    refusal = "workbook protected by a password";
  } else if (code == FREEXL_OK && sheets == 0) {
    refusal = "workbook without sheets";
  }
  for (unsigned sheet = 0; code == FREEXL_OK && refusal.empty() && sheet < sheets; ++sheet) {
    unsigned int rows = 0;
    unsigned short columns = 0;
    code = freexl_select_active_worksheet(info, static_cast<unsigned short>(sheet));
    if (code == FREEXL_OK) code = freexl_worksheet_dimensions(info, &rows, &columns);
    if (code == FREEXL_OK && std::uint64_t{rows} * columns > kMaxSheetCells) {
      refusal = "sheet " + std::to_string(sheet + 1) + " announces " + std::to_string(rows) +
                " rows of " + std::to_string(columns) + " columns, more than a list can have";
    }
  }
  Close(info);
  if (code != FREEXL_OK || !refusal.empty()) fail(refusal, code);

  code = freexl_open(path_.c_str(), &handle_);
  if (code != FREEXL_OK) {
    Close(handle_);
    fail("", code);
  }
  sheetCount_ = sheets;
  try {
    selectSheet(0);
  } catch (...) {
    Close(handle_);
    throw;
  }
}

WorkbookReader::~WorkbookReader() {
  Close(handle_);
}

void WorkbookReader::fail(const std::string& what, int code) const {
  throw XlsError("cannot read \"" + path_.string() +
                 "\": " + (what.empty() ? FreeXlReason(code) : what));
}

std::string WorkbookReader::sheetName(std::uint32_t sheet) const {
  const char* name = nullptr;
  if (sheet >= sheetCount_) throw std::out_of_range("no sheet " + std::to_string(sheet));
  const int code = freexl_get_worksheet_name(handle_, static_cast<unsigned short>(sheet), &name);
  if (code != FREEXL_OK) fail("", code);
  return name != nullptr ? name : "";
}

void WorkbookReader::selectSheet(std::uint32_t sheet) {
  if (sheet >= sheetCount_) throw std::out_of_range("no sheet " + std::to_string(sheet));
  int code = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(sheet));
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (code == FREEXL_OK) code = freexl_worksheet_dimensions(handle_, &rows, &columns);
  if (code != FREEXL_OK) fail("", code);
  rows_ = rows;
  columns_ = columns;
}

std::string WorkbookReader::cellText(std::uint32_t row, std::uint32_t column) const {
  if (row >= rows_ || column >= columns_) return {};
  FreeXL_CellValue value{};
  const int code = freexl_get_cell_value(handle_, row, static_cast<unsigned short>(column), &value);
  if (code != FREEXL_OK) fail("", code);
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

}  // namespace sdr::xls
