#include "platform/Waits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace sdr::platform {
namespace {

// The shortened waits are a test seam only: with the real clock (SUNDREL_CLOCK unset or
// anything else) the factor is ignored, and a factor that is not in (0, 1] is ignored.
TEST(Waits, TheFactorCountsOnlyBesideATestClockAndWithinRange) {
  struct Case {
    const char* clock;
    const char* scale;
    int expectedMs;
  };
  const Case cases[] = {
      {nullptr, "0.1", 30000},          {"", "0.1", 30000},
      {"real", "0.1", 30000},           {"simulated:2.5", nullptr, 30000},
      {"simulated:2.5", "0.1", 3000},   {"measure-only", "0.5", 15000},
      {"simulated:0", "0", 30000},      {"simulated:0", "-1", 30000},
      {"simulated:0", "2", 30000},      {"simulated:0", "0.1x", 30000},
      {"simulated:0", "nan", 30000},    {"simulated:0", "", 30000},
      {"simulated:0", "0.00000001", 1}, {"simulated:0", "1", 30000},
  };
  for (const Case& c : cases) {
    if (c.clock == nullptr)
      unsetenv("SUNDREL_CLOCK");
    else
      setenv("SUNDREL_CLOCK", c.clock, 1);
    if (c.scale == nullptr)
      unsetenv("SUNDREL_WAIT_SCALE");
    else
      setenv("SUNDREL_WAIT_SCALE", c.scale, 1);
    EXPECT_EQ(c.expectedMs, ScaledWaitMs(30000)) << "clock " << (c.clock ? c.clock : "(unset)")
                                                 << ", scale " << (c.scale ? c.scale : "(unset)");
  }
  unsetenv("SUNDREL_CLOCK");
  unsetenv("SUNDREL_WAIT_SCALE");
}

}  // namespace
}  // namespace sdr::platform
