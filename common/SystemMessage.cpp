#include "common/SystemMessage.h"

#include <cstring>

namespace sdr {

std::string SystemMessage(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace sdr
