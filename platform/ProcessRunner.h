#pragma once
// Runs another program from an argument vector (never through a shell) and collects
// what it printed and how it ended. Used for systemctl; any text in the vector is
// passed to the program as one argument and is never parsed by us or a shell.

#include <chrono>
#include <string>
#include <vector>

namespace sdr::platform {

struct ProcessResult {
  int startError = 0;     // errno when the program could not be started at all
  bool exited = false;    // ended by exit(); exitCode is valid
  int exitCode = -1;      //
  int signal = 0;         // the signal that ended it, when it did not exit
  bool timedOut = false;  // killed because it ran longer than allowed
  std::string out;        // standard output
  std::string err;        // standard error

  bool Succeeded() const { return startError == 0 && exited && exitCode == 0; }
  // One line saying why the run failed: the program's own error text when it printed
  // one, else the system's text for the start error, the signal or the exit status.
  std::string FailureText() const;
};

// argv[0] is the absolute path of the program; the environment is inherited, standard
// input is /dev/null, and no other descriptor of ours reaches the program. A program
// still running after `timeout` is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::minutes(3));

}  // namespace sdr::platform
