// The workbook reader's child as a program of its own, started by WorkbookReader so the
// reading never runs in a copy of the (threaded, possibly large) calling program:
//   SdrXlsRead FILE FILE-SIZE TIME-LIMIT-MS COLUMNS
// writes the frames of FreeXlDump.h to its standard output.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xls/FreeXlDump.h"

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
  if (argc != 5 || !Parse(argv[2], fileSize) || !Parse(argv[3], limit) || limit <= 0 ||
      !Parse(argv[4], columns)) {
    std::fputs("usage: SdrXlsRead FILE FILE-SIZE TIME-LIMIT-MS COLUMNS\n", stderr);
    return 2;
  }
  sdr::xls::RunReaderChild(argv[1], 1, fileSize, std::chrono::milliseconds(limit), columns);
}
