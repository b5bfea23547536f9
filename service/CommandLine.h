#pragma once
// The service program's command line: the four one-letter switches and the two
// long options for people and scripts.

#include <string>
#include <vector>

namespace sdr::service {

struct CommandLine {
  bool stop = false;        // -s
  bool uninstall = false;   // -u
  bool install = false;     // -i
  bool start = false;       // -r
  bool foreground = false;  // --foreground: run the service loop in this terminal
  bool status = false;      // --status: print the last synchronization and exit
  // The first parameter as given, handed on when the program re-runs itself elevated.
  std::string firstParameter;
};

// A switch counts only as a whole argument, with "-" and the letter in lower case,
// wherever it stands; "/i" or "-I" are not switches.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace sdr::service
