// A server's times read in the build's fixed window, whatever this computer's clock says.

#include "service/NtpEra.h"

#include <gtest/gtest.h>

#include <ctime>

namespace sdr::service {
namespace {

constexpr std::int64_t kS = 1000000000;
constexpr std::int64_t kWindowSeconds = std::int64_t{1} << 32;
// The window of a build on 2026-12-14: 1976-12-26 to 2113-01-31.
constexpr std::int64_t kStart = 1797206400 - kServerWindowLeadSeconds;
constexpr std::int64_t kRollover = 2085978496;  // 2036-02-07 06:28:16 UTC

TEST(NtpEra, ServerTimesAreReadInTheWindowAndTransmitNextToReceive) {
  struct Case {
    const char* name;
    std::int64_t receiveNs;   // the server's times
    std::int64_t transmitNs;  // (NtpFromUnixNs keeps only their seconds modulo 2^32)
    std::int64_t expectedReceiveNs;
    std::int64_t expectedTransmitNs;
  };
  const std::int64_t end = (kStart + kWindowSeconds) * kS;
  const Case cases[] = {
      {"1980", 315532800 * kS, 315532800 * kS + 7, 315532800 * kS, 315532800 * kS + 7},
      {"2026", 1797206400 * kS, 1797206400 * kS + 1, 1797206400 * kS, 1797206400 * kS + 1},
      {"2040", 2208988800 * kS, 2208988800 * kS, 2208988800 * kS, 2208988800 * kS},
      {"2100", 4102444800 * kS, 4102444800 * kS, 4102444800 * kS, 4102444800 * kS},
      {"2105", 4260211200 * kS, 4260211200 * kS, 4260211200 * kS, 4260211200 * kS},
      {"receive before the 2036 rollover, transmit after it", kRollover * kS - 1000,
       kRollover * kS + 1000, kRollover * kS - 1000, kRollover * kS + 1000},
      {"the window's first second", kStart * kS, kStart * kS, kStart * kS, kStart * kS},
      // What lies outside cannot be told from what lies inside: 1975 reads as 2111.
      {"a second before the window", (kStart - 1) * kS, (kStart - 1) * kS, end - kS, end - kS},
      // The window's edge between receive and transmit does not move transmit 136 years.
      {"transmit past the window's end", end - 500000, end + 500000, end - 500000, end + 500000},
      {"transmit before the window's start (a server stepped back)", kStart * kS + 500000,
       kStart * kS - 500000, kStart * kS + 500000, kStart * kS - 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerTimes times =
        ReadServerTimes(NtpFromUnixNs(c.receiveNs), NtpFromUnixNs(c.transmitNs), kStart);
    EXPECT_EQ(c.expectedReceiveNs, times.receiveNs);
    EXPECT_EQ(c.expectedTransmitNs, times.transmitNs);
    EXPECT_EQ(c.expectedReceiveNs, UnixNsInWindow(NtpFromUnixNs(c.receiveNs), kStart));
  }
}

// The window of this build starts at midnight UTC 50 years of 365 days before a build day
// not after today, and holds every year from 1980 to 2105.
TEST(NtpEra, ThisBuildsWindowStartsFiftyYearsBeforeItsBuildDay) {
  const std::int64_t start = ServerWindowStartUnixSeconds();
  EXPECT_EQ(0, start % 86400);
  EXPECT_LE(start + kServerWindowLeadSeconds, std::time(nullptr));
  EXPECT_LT(start, 315532800) << "1980-01-01";
  EXPECT_GT(start + kWindowSeconds, 4291747200) << "2106-01-01";
}

// A clock anywhere that nanoseconds hold against a server anywhere in the window: the two
// differences are halved before they are added, so their sum cannot overflow.
TEST(NtpEra, OffsetsOfClocksCenturiesApartDoNotOverflow) {
  const std::int64_t clock2261 = 9200000000LL * kS;  // 2261-07-14
  const std::int64_t server1980 = 315532800 * kS;
  EXPECT_EQ(server1980 + 1000 - clock2261 - 1500,
            NtpOffsetNs(clock2261, server1980 + 1000, server1980 + 1001, clock2261 + 3001));
  const std::int64_t clock1970 = 0;
  const std::int64_t server2113 = (kStart + kWindowSeconds - 1) * kS;
  EXPECT_EQ(server2113 - 1, NtpOffsetNs(clock1970, server2113, server2113 + 1, clock1970 + 3));
}

}  // namespace
}  // namespace sdr::service
