#pragma once
// Our BIFF8 cell reader for the reader's child process: the compound file is read sector
// by sector (CompoundStream) and the records are walked once per sheet to find its extent
// and once to send its rows, so memory stays flat in the file's size. Only the shared
// texts of the columns sent are kept (all of them when every column is wanted).
//
// Cells as WorkbookReader::cellText gives them: texts (LABELSST, LABEL, RSTRING), numbers
// (NUMBER, RK, MULRK; dates and times by their cell format), truth values (BOOLERR) and
// the results saved with formula cells (FORMULA, with the STRING record of a text result).

#include <cstdint>

namespace sdr::xls {

class FrameWriter;

// Writes the frames of FreeXlDump.h for the workbook open on `fd` and returns true; false,
// before any frame, when the file is a compound file of an older BIFF version (for FreeXL).
// Throws XlsError with the reason when the file is not a workbook or is damaged; frames
// already written stay written.
bool DumpBiff8(int fd, std::uint32_t maxColumns, FrameWriter& out);

}  // namespace sdr::xls
