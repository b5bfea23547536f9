// libFuzzer target of our BIFF8 cell reader, run in this process (the reader's child runs
// the same code): any bytes as a file must give the frames of a workbook or an XlsError,
// never a crash, a hang or memory beyond the file's size. Both ways of reading are tried:
// every column (WorkbookReader) and the list's four (the import).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "xls/Biff8Cells.h"
#include "xls/FreeXlDump.h"
#include "xls/XlsError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/sdr-biff8-fuzz-" + std::to_string(::getpid()) + ".xls";
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const int input = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return 0;
  for (const std::uint32_t columns : {0u, 4u}) {
    sdr::xls::FrameWriter out(sink);
    try {
      (void)sdr::xls::DumpBiff8(input, columns, out);
    } catch (const sdr::xls::XlsError&) {
    }
    out.flush();
  }
  ::close(input);
  return 0;
}
