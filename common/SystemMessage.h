#pragma once
// The text of an operating-system error number, for messages and log lines.

#include <string>

namespace sdr {

// strerror_r's text for the error number; thread-safe.
std::string SystemMessage(int error);

}  // namespace sdr
