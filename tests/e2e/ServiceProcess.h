#pragma once
// Runs the real SdrService binary for a test: in a pseudo-terminal (the console) or
// with plain pipes (foreground service, --status), reading what it prints.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sdr::test {

class ServiceProcess {
 public:
  // Starts SdrService with the arguments; with a terminal when `terminal` is true.
  ServiceProcess(const std::vector<std::string>& arguments, bool terminal,
                 const std::vector<std::string>& environment = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Type(const std::string& keys);
  // Reads output until `text` appeared at or after offset `from` (true) or the time-out
  // passed (false).
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);
  // Reads output for that long: a busy service echoes every served request and must not
  // block on a full pipe.
  void Drain(std::chrono::milliseconds duration);
  // Everything read so far, carriage returns removed.
  const std::string& Output() const { return output_; }
  void Signal(int signal);
  // Waits for the end of the program; its exit code, or -1 after the time-out.
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void ReadAvailable(int timeoutMs);

  pid_t pid_ = -1;
  int fd_ = -1;     // terminal master, or the read end of stdout+stderr
  int input_ = -1;  // where typed keys go
  int status_ = -1;
  bool ended_ = false;
  std::string output_;
};

// Runs SdrService to its end and returns its exit code and output.
int RunService(const std::vector<std::string>& arguments, std::string& output,
               const std::vector<std::string>& environment = {});

}  // namespace sdr::test
