// The workbook reader's child as a program of its own, started by WorkbookReader so the
// reading never runs in a copy of the (threaded, possibly large) calling program:
//   SdrXlsRead FILE-SIZE TIME-LIMIT-MS COLUMNS
// reads the workbook open on descriptor 3 and writes the frames of FreeXlDump.h to its
// standard output.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xls/FreeXlDump.h"
#include "xls/ReaderSandbox.h"

namespace {

template <typename Number>
bool Parse(const char* text, Number& value) {
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc() && end == view.data() + view.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uintmax_t fileSize = 0;
  std::int64_t limit = 0;
  std::uint32_t columns = 0;
  if (argc != 4 || !Parse(argv[1], fileSize) || !Parse(argv[2], limit) || limit <= 0 ||
      !Parse(argv[3], columns)) {
    std::fputs("usage: SdrXlsRead FILE-SIZE TIME-LIMIT-MS COLUMNS (the workbook on descriptor 3)\n",
               stderr);
    return 2;
  }
  sdr::xls::RunReaderChild(sdr::xls::kInputDescriptor, 1, fileSize,
                           std::chrono::milliseconds(limit), columns);
}
