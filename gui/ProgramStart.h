#pragma once
// What a window program does before it needs a display: --help and --version answer on
// standard output, an unknown switch is a usage error (exit 2), and a start without a
// display that can be opened says so in one line (exit 1) instead of Qt aborting in its
// platform plugin.

#include <QtGlobal>

namespace sdr::gui {

// Returns the exit code when the program is done (help, version, usage error, no
// display), -1 when it goes on to open its windows. `usage` is the program's synopsis
// after its name. Words that are not switches are the program's to read.
int EarlyStart(const char* program, const char* usage, int argc, char** argv);

// Held while the application object is created: a fatal message of Qt there (no platform
// plugin could start, whatever the check before missed) ends the program with one line
// and exit code 1 instead of an abort. Qt's warnings meanwhile are held back and passed
// on by End(), so a failed start prints nothing else.
class PlatformStartGuard {
 public:
  explicit PlatformStartGuard(const char* program);
  ~PlatformStartGuard();
  PlatformStartGuard(const PlatformStartGuard&) = delete;
  PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;

  // The application object exists: Qt's messages go their usual way again, and the
  // display connection of EarlyStart's check is closed.
  void End();

 private:
  QtMessageHandler previous_ = nullptr;
  bool active_ = false;
};

}  // namespace sdr::gui
