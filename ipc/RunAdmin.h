#pragma once
// Restarting a program with administrator rights: a console program goes through
// sudo, a graphical one through pkexec (the polkit policy of the package carries the
// elevation text in the nine languages). Only the first command-line parameter is passed
// on. Every command runs from an argument vector, never through a shell.

#include <string>
#include <string_view>
#include <vector>

namespace sdr::ipc {

enum class Elevation { Console, Graphical };

// {"sudo", "--", exe[, firstParam]} or {"pkexec", exe[, firstParam]}; the parameter is
// left out when empty. exe must be an absolute path.
std::vector<std::string> RunAsAdminArgv(Elevation how, const std::string& exe,
                                        std::string_view firstParam);

// Starts the elevated copy of the running executable (/proc/self/exe). Console: waits
// for it and returns true when it could be started (its exit code in *exitCode when
// given). Graphical: returns once it is started. False with errno on failure; the caller
// reports it (titled with its caption) and ends its process either way.
bool RunAsAdmin(Elevation how, std::string_view firstParam, int* exitCode = nullptr);

// The elevation message by primary language identifier (4 Chinese, 7 German, 10 Spanish,
// 12 French, 16 Italian, 17 Japanese, 18 Korean, 25 Russian, any other English).
std::string_view ElevationMessage(int primaryLanguage);

}  // namespace sdr::ipc
