#pragma once
// Reading a server's timestamps without trusting this computer's clock, which may be
// decades off (a dead battery starts it in 1970): the era comes from a fixed window of
// 2^32 seconds (136 years) that starts 50 years of 365 days before the day this program
// was built, as chronyd reads them. Times outside it cannot be told from times inside.

#include <cstdint>

#include "service/NtpUtils.h"

namespace sdr::service {

inline constexpr std::int64_t kServerWindowLeadSeconds = 50LL * 365 * 86400;

// The first Unix second of the window this build reads servers' timestamps in.
std::int64_t ServerWindowStartUnixSeconds();

// NTP timestamp -> Unix nanoseconds, in the era that puts it in the window of 2^32 s
// starting at windowStartUnixSeconds.
std::int64_t UnixNsInWindow(NtpTimestamp value, std::int64_t windowStartUnixSeconds);

// A reply's receive and transmit times (T2, T3) in Unix nanoseconds.
struct ServerTimes {
  std::int64_t receiveNs = 0;
  std::int64_t transmitNs = 0;
};
// T2 in the window, T3 in the era nearest T2: the server's time between the two never
// crosses the window's edge into the wrong era.
ServerTimes ReadServerTimes(NtpTimestamp receive, NtpTimestamp transmit,
                            std::int64_t windowStartUnixSeconds = ServerWindowStartUnixSeconds());

}  // namespace sdr::service
