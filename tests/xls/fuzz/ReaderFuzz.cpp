// libFuzzer target of the workbook reader: any bytes as a file must give a workbook or an
// XlsError, never a crash, a hang or unbounded memory in this process. The reading runs in
// the reader's child process (the program SdrXlsRead; our BIFF8 reader there is fuzzed in
// process by Biff8Fuzz.cpp, FreeXL reads older files); its crashes there are what the
// reader turns into errors.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/sdr-xls-fuzz-" + std::to_string(::getpid()) + ".xls";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    // Well inside the fuzzer's own time limit, so a file that keeps FreeXL busy is the
    // reader's error and not the fuzzer's timeout.
    sdr::xls::WorkbookReader reader(path, std::chrono::seconds(2));
    for (std::uint32_t s = 0; s < reader.sheetCount(); ++s) {
      reader.selectSheet(s);
      (void)reader.sheetName(s);
      for (std::uint32_t r = 0; r < reader.rowCount(); ++r) {
        for (std::uint32_t c = 0; c < reader.columnCount(); ++c) (void)reader.cellText(r, c);
      }
    }
  } catch (const sdr::xls::XlsError&) {
  }
  return 0;
}
