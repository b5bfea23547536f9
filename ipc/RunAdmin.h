#pragma once
// Restarting a program with administrator rights: a console program goes through
// sudo, a graphical one through pkexec (the polkit policy of the package carries the
// elevation text in the nine languages). Every command-line parameter is passed on as an
// argument of its own. Every command runs from an argument vector, never through a shell.

#include <string>
#include <string_view>
#include <vector>

namespace sdr::ipc {

enum class Elevation { Console, Graphical };

// {"sudo", "--", exe, params...} or {"pkexec", exe, params...}: each parameter as it
// was given (an empty one included), never split or parsed. exe must be an absolute path.
std::vector<std::string> RunAsAdminArgv(Elevation how, const std::string& exe,
                                        const std::vector<std::string>& params);

// Starts the elevated copy of the running executable (/proc/self/exe) and waits for it:
// pkexec refuses to act for a parent that has ended. Returns true when it could be
// started (its exit code in *exitCode when given); false with errno on failure. The
// caller reports a failure (titled with its caption) and ends its process either way.
// With errors given, the elevator's error output is kept there (its last 4 KiB) and
// passed on to this process's own.
bool RunAsAdmin(Elevation how, const std::vector<std::string>& params, int* exitCode = nullptr,
                std::string* errors = nullptr);

// Why a graphical elevation did not lead to the elevated program.
enum class ElevationFailure {
  None,           // the elevated program ran
  NotInstalled,   // no pkexec
  NoAgent,        // no polkit authentication agent in the session
  NoBus,          // polkit or the system bus cannot be reached
  NotAuthorized,  // the user may not become an administrator
  Cancelled,      // the user dismissed the authentication dialog
  Other,          // anything else; detail says what
};
struct ElevationOutcome {
  ElevationFailure failure = ElevationFailure::None;
  std::string detail;  // the elevator's last line of errors, or the system's text
};
// From the start's errno (0 when pkexec started), pkexec's exit code (126 dismissed, 127
// not authorized or failed, anything else is the program's own) and its error output.
ElevationOutcome ClassifyElevation(int startError, int exitCode, std::string_view errors);

// The elevation message by primary language identifier (4 Chinese, 7 German, 10 Spanish,
// 12 French, 16 Italian, 17 Japanese, 18 Korean, 25 Russian, any other English).
std::string_view ElevationMessage(int primaryLanguage);

}  // namespace sdr::ipc
