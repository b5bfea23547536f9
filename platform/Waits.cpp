/*
 * Reads both variables on every call; the factor is used only with a simulated or measure-only
 * clock, and only when it parses completely to a value in (0, 1].
 */
#include "platform/Waits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace sdr::platform {

double WaitScale() {
  const char* clock = std::getenv("SUNDREL_CLOCK");
  const char* value = std::getenv("SUNDREL_WAIT_SCALE");
  if (clock == nullptr || value == nullptr) return 1.0;
  const std::string_view kind(clock);
  if (!kind.starts_with("simulated:") && kind != "measure-only") return 1.0;
  char* end = nullptr;
  const double factor = std::strtod(value, &end);
  if (end == value || *end != '\0' || !(factor > 0.0) || factor > 1.0) return 1.0;
  return factor;
}

int ScaledWaitMs(int ms) {
  const double scaled = std::round(static_cast<double>(ms) * WaitScale());
  // The 1 ms floor keeps a small factor from turning a wait into a bare look: 100 ms × 0.001
  // rounds to 0 and becomes 1.
  return std::max(1, static_cast<int>(scaled));
}

}  // namespace sdr::platform
