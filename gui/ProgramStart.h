#pragma once
// What a window program does before it needs a display: --help and --version answer on
// standard output, and a start without any display says so in one line instead of Qt
// aborting in its platform plugin.

namespace sdr::gui {

// Returns the exit code when the program is done (help, version, no display), -1 when
// it goes on to open its windows. `usage` is the program's synopsis after its name.
int EarlyStart(const char* program, const char* usage, int argc, char** argv);

}  // namespace sdr::gui
