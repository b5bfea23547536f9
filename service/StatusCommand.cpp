#include "service/StatusCommand.h"

#include <cstdio>
#include <string>

#include "ipc/Catalogue.h"
#include "ipc/kvMemData.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

constexpr int kNotRunning = 3;  // as the LSB status convention says

std::string LocalText(TDateTime utc) {
  const DateTimeFields f = DecodeDateTime(store::UniversalToLocal(utc));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return text;
}

}  // namespace

int PrintServiceStatus() {
  ipc::StatusBlock block;
  // A reader may lose a race with the writer now and then; a few tries settle it.
  bool read = false;
  for (int attempt = 0; attempt < 5 && !read; ++attempt) {
    read = ipc::ReadDataEx(block, 100);
  }
  if (!read) {
    std::printf("Sundrel service is not running.\n");
    return kNotRunning;
  }
  const std::string server = block.ServerUtf8();
  std::printf("       Server: %s\n", server.empty() ? "(none)" : server.c_str());
  std::printf("    Last sync: %s\n",
              block.lastSynchronized == 0 ? "never" : LocalText(block.lastSynchronized).c_str());
  std::printf("    Next sync: %s\n", block.nextSynchronization == 0
                                         ? "deactivated"
                                         : LocalText(block.nextSynchronization).c_str());
  std::printf("       Offset: %+.3fms\n", block.offset * 1000.0);
  std::printf("        Delay: %.3fms\n", block.delay * 1000.0);
  return 0;
}

}  // namespace sdr::service
