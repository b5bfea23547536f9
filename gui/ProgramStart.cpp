#include "gui/ProgramStart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Version.h"

namespace sdr::gui {

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int EarlyStart(const char* program, const char* usage, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage: %s %s\n", program, usage);
      std::printf("  -h, --help     show this help and exit\n");
      std::printf("      --version  show the version and exit\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", program, SDR_VERSION);
      return 0;
    }
  }
  // A chosen platform (offscreen, a Wayland or X display) is Qt's to open or refuse.
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "%s: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n", program);
    return 1;
  }
  return -1;
}

}  // namespace sdr::gui
