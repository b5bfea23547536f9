#include "service/CommandLine.h"

namespace sdr::service {

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  if (!arguments.empty()) result.firstParameter = arguments.front();
  for (const std::string& argument : arguments) {
    if (argument == "-s") result.stop = true;
    if (argument == "-u") result.uninstall = true;
    if (argument == "-i") result.install = true;
    if (argument == "-r") result.start = true;
    if (argument == "--foreground") result.foreground = true;
    if (argument == "--status") result.status = true;
  }
  return result;
}

}  // namespace sdr::service
