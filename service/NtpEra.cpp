#include "service/NtpEra.h"

#include "BuildDate.h"

namespace sdr::service {

std::int64_t ServerWindowStartUnixSeconds() {
  return SDR_BUILD_DAY_UNIX_SECONDS - kServerWindowLeadSeconds;
}

std::int64_t UnixNsInWindow(NtpTimestamp value, std::int64_t windowStartUnixSeconds) {
  // The era nearest the window's middle covers 2^31 s either way of it: the window.
  constexpr std::int64_t kHalfWindowSeconds = std::int64_t{1} << 31;
  return UnixNsFromNtp(value, (windowStartUnixSeconds + kHalfWindowSeconds) * kNsPerSecond);
}

ServerTimes ReadServerTimes(NtpTimestamp receive, NtpTimestamp transmit,
                            std::int64_t windowStartUnixSeconds) {
  ServerTimes times;
  times.receiveNs = UnixNsInWindow(receive, windowStartUnixSeconds);
  times.transmitNs = UnixNsFromNtp(transmit, times.receiveNs);
  return times;
}

}  // namespace sdr::service
