#pragma once
// Everything FreeXL reads from a workbook, as one byte string: the sheets with their
// names, extents and every cell as text. This runs in a child process of the reader
// (see WorkbookReader), because FreeXL 1.0.6 overruns its buffers on some damaged files.
//
// Format, integers little-endian u32: sheet count; per sheet: name, rows, columns, then
// rows x columns texts row by row (a formula cell holds its stored result), then the count
// and the (row, column) pairs of the formula cells whose stored result is empty; a text is
// its byte length and its UTF-8 bytes.

#include <string>

namespace sdr::xls {

// Throws XlsError with the reason (without the file name) when FreeXL refuses the file.
std::string DumpWorkbook(const char* path);

}  // namespace sdr::xls
