#include "service/NtpUtils.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace sdr::service {
namespace {

constexpr std::uint64_t kFractionUnits = 1ULL << 32;

// Floor division: the second a negative nanosecond count lies in.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Unix nanoseconds -> full NTP seconds since 1900 (any era) and the fraction rounded to
// the nearest unit.
void SplitUnixNs(std::int64_t unixNs, std::int64_t& ntpSeconds, std::uint32_t& fraction) {
  std::int64_t seconds = FloorDiv(unixNs, kNsPerSecond);
  const auto ns = static_cast<std::uint64_t>(unixNs - seconds * kNsPerSecond);  // below 10^9
  std::uint64_t units = ((ns << 32) + kNsPerSecond / 2) / kNsPerSecond;
  if (units == kFractionUnits) {  // rounded up into the next second
    units = 0;
    ++seconds;
  }
  ntpSeconds = seconds + kNtpToUnixSeconds;
  fraction = static_cast<std::uint32_t>(units);
}

std::int64_t RealNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// The four ASCII letters of a kiss code ("RATE", "DENY"); anything else in hex.
std::string KissCode(const std::uint8_t (&id)[4]) {
  std::string text;
  bool printable = true;
  for (const std::uint8_t c : id) printable = printable && c >= 0x20 && c < 0x7F;
  if (printable) return std::string(id, id + 4);
  char hex[12];
  std::snprintf(hex, sizeof hex, "0x%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
  return hex;
}

}  // namespace

NtpTimestamp NtpFromUnixNs(std::int64_t unixNs) {
  std::int64_t seconds = 0;
  std::uint32_t fraction = 0;
  SplitUnixNs(unixNs, seconds, fraction);
  return (static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFULL) << 32 | fraction;
}

std::int64_t NtpEraSeconds(NtpTimestamp value, std::int64_t nearUnixNs) {
  // The signed 64-bit difference of the two 32.32 values is their distance modulo 2^32 s,
  // the nearer way round; added to the known moment's full value it gives the value's
  // own era.
  std::int64_t nearSeconds = 0;
  std::uint32_t nearFraction = 0;
  SplitUnixNs(nearUnixNs, nearSeconds, nearFraction);
  const NtpTimestamp near =
      (static_cast<std::uint64_t>(nearSeconds) & 0xFFFFFFFFULL) << 32 | nearFraction;
  const auto difference = static_cast<std::int64_t>(value - near);
  const std::uint64_t fractions =
      std::uint64_t{nearFraction} + (static_cast<std::uint64_t>(difference) & 0xFFFFFFFFULL);
  return nearSeconds + (difference >> 32) + static_cast<std::int64_t>(fractions >> 32);
}

std::int64_t UnixNsFromNtp(NtpTimestamp value, std::int64_t nearUnixNs) {
  const std::int64_t seconds = NtpEraSeconds(value, nearUnixNs) - kNtpToUnixSeconds;
  const std::uint64_t fraction = value & 0xFFFFFFFFULL;
  const auto ns = static_cast<std::int64_t>((fraction * kNsPerSecond + kFractionUnits / 2) >> 32);
  return seconds * kNsPerSecond + ns;
}

NtpTimestamp ReadNtpTimestamp(const std::uint32_t (&wire)[2]) {
  return static_cast<std::uint64_t>(ntohl(wire[0])) << 32 | ntohl(wire[1]);
}

void WriteNtpTimestamp(NtpTimestamp value, std::uint32_t (&wire)[2]) {
  wire[0] = htonl(static_cast<std::uint32_t>(value >> 32));
  wire[1] = htonl(static_cast<std::uint32_t>(value & 0xFFFFFFFFULL));
}

std::uint32_t NtpShortFromSeconds(double seconds) {
  if (!(seconds > 0)) return 0;  // also NaN
  const double units = std::round(seconds * 65536.0);
  if (units >= 4294967295.0) return 0xFFFFFFFFU;
  return static_cast<std::uint32_t>(units);
}

double SecondsFromNtpShort(std::uint32_t value) {
  return value / 65536.0;
}

std::int8_t PrecisionExponent(std::int64_t resolutionNs) {
  if (resolutionNs < 1) resolutionNs = 1;
  int exponent = 0;
  double step = 1.0;
  const double resolution = static_cast<double>(resolutionNs) / 1e9;
  while (step / 2 >= resolution && exponent > -32) {
    step /= 2;
    --exponent;
  }
  while (step < resolution && exponent < 8) {
    step *= 2;
    ++exponent;
  }
  return static_cast<std::int8_t>(exponent);
}

void SwapBytes32(std::uint32_t& value) {
  value = ((value & 0x000000FFU) << 24) | ((value & 0x0000FF00U) << 8) |
          ((value & 0x00FF0000U) >> 8) | ((value & 0xFF000000U) >> 24);
}

std::int64_t CurrentUtcBiasSeconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

void DateTimeToNtp(TDateTime local, std::uint32_t& seconds, std::uint32_t& fraction) {
  DateTimeToNtp(local, seconds, fraction, CurrentUtcBiasSeconds());
}

void DateTimeToNtp(TDateTime local, std::uint32_t& seconds, std::uint32_t& fraction,
                   std::int64_t biasSeconds) {
  // The value to the rounded millisecond, split into whole seconds and milliseconds.
  const std::int64_t localUnixMs = UnixMsFromDateTime(local);
  std::int64_t localUnixSeconds = localUnixMs / 1000;
  std::int64_t millisecond = localUnixMs % 1000;
  if (millisecond < 0) {
    millisecond += 1000;
    --localUnixSeconds;
  }
  const std::int64_t ntpSeconds = localUnixSeconds - biasSeconds + kNtpToUnixSeconds;
  // Only the low 32 bits: the era number is not carried, later times wrap.
  auto sec = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ntpSeconds) & 0xFFFFFFFFULL);
  auto frac = static_cast<std::uint32_t>(millisecond) * kNtpFractionPerMs;
  seconds = htonl(sec);
  fraction = htonl(frac);
}

TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction) {
  return NtpToDateTime(seconds, fraction, CurrentUtcBiasSeconds(), RealNowNs());
}

TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction, std::int64_t biasSeconds) {
  return NtpToDateTime(seconds, fraction, biasSeconds, RealNowNs());
}

TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction, std::int64_t biasSeconds,
                        std::int64_t nearUnixNs) {
  const std::uint32_t words[2] = {seconds, fraction};
  const std::int64_t sec = NtpEraSeconds(ReadNtpTimestamp(words), nearUnixNs);
  const std::int64_t ms = ntohl(fraction) / kNtpFractionPerMs;  // 0..1000
  const std::int64_t localUnixMs = (sec - kNtpToUnixSeconds + biasSeconds) * 1000 + ms;
  return DateTimeFromUnixMs(localUnixMs);
}

std::uint8_t PackLiVnMode(std::uint8_t li, std::uint8_t vn, std::uint8_t mode) {
  return static_cast<std::uint8_t>(li * 64 + vn * 8 + mode);
}

void UnpackLiVnMode(std::uint8_t value, std::uint8_t& li, std::uint8_t& vn, std::uint8_t& mode) {
  li = static_cast<std::uint8_t>((value >> 6) & 3);
  vn = static_cast<std::uint8_t>((value >> 3) & 7);
  mode = static_cast<std::uint8_t>(value & 7);
}

std::string NtpModeText(int mode) {
  switch (mode) {
    case 1:
      return "Symmetric Active";
    case 2:
      return "Symmetric Passive";
    case 3:
      return "Client";
    case 4:
      return "Server";
    case 5:
      return "Broadcast or Multicast";
    case 6:
      return "NTP control message";
    default:
      return std::to_string(mode);
  }
}

// A clock reset to 1970 and a server near the end of its reading window are 2^32 s
// apart: each difference fits, their sum may not, so each is halved first (the two
// remainders added back give the exact truncated mean).
std::int64_t NtpOffsetNs(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) {
  const std::int64_t there = t2 - t1;
  const std::int64_t back = t3 - t4;
  return there / 2 + back / 2 + (there % 2 + back % 2) / 2;
}

std::int64_t NtpDelayNs(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) {
  return (t4 - t1) - (t3 - t2);
}

TNtpPacket MakeNtpRequest(std::int64_t t1UnixNs) {
  TNtpPacket request;
  request.LiVnMode = PackLiVnMode(0, 4, 3);
  WriteNtpTimestamp(NtpFromUnixNs(t1UnixNs), request.OriginateTimestamp);
  request.TransmitTimestamp[0] = request.OriginateTimestamp[0];
  request.TransmitTimestamp[1] = request.OriginateTimestamp[1];
  return request;
}

std::optional<std::string> MismatchedReply(const TNtpPacket& reply, const TNtpPacket& request) {
  std::uint8_t li = 0;
  std::uint8_t vn = 0;
  std::uint8_t mode = 0;
  UnpackLiVnMode(reply.LiVnMode, li, vn, mode);
  if (mode != 4) {
    return "mode " + std::to_string(mode) + " (" + NtpModeText(mode) + ") is not a server's reply";
  }
  if (reply.OriginateTimestamp[0] != request.OriginateTimestamp[0] ||
      reply.OriginateTimestamp[1] != request.OriginateTimestamp[1]) {
    return "its originate timestamp does not match the request";
  }
  return std::nullopt;
}

std::optional<std::string> CheckNtpReply(const TNtpPacket& reply, const TNtpPacket& request,
                                         std::string_view server) {
  std::uint8_t li = 0;
  std::uint8_t vn = 0;
  std::uint8_t mode = 0;
  UnpackLiVnMode(reply.LiVnMode, li, vn, mode);
  if (vn != 3 && vn != 4) {
    return "Sync " + std::string(server) + " uses NTP-protocol version " + std::to_string(vn) +
           " which is not supported";
  }
  // A server that says its own time is not valid, tells us to go away (kiss-of-death,
  // stratum 0) or is not synchronized to anything (stratum 16 and up) must not set the
  // clock, however good its timestamps look.
  if (li == 3) {
    return "Sync " + std::string(server) +
           " reply refused: the server's clock is not synchronized (leap indicator 3)";
  }
  if (reply.Stratum == 0) {
    return "Sync " + std::string(server) + " reply refused: kiss-of-death " +
           KissCode(reply.ReferenceId);
  }
  if (reply.Stratum > kMaxUsableStratum) {
    return "Sync " + std::string(server) + " reply refused: stratum " +
           std::to_string(reply.Stratum) + " is above " + std::to_string(kMaxUsableStratum);
  }
  // A server's error bound beyond the limit makes its time no better than a guess.
  const double rootDistance = SecondsFromNtpShort(ntohl(reply.RootDelay)) / 2 +
                              SecondsFromNtpShort(ntohl(reply.RootDispersion));
  if (rootDistance > kMaxRootDistanceSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", rootDistance);
    return "Sync " + std::string(server) + " reply refused: root distance " + text +
           " s is above 1.5 s";
  }
  // A timestamp of all zeros is the protocol's "no time". Seconds 0 alone is a real moment
  // since 2036-02-07 06:28:16 UTC, the first second of the next era.
  if (ReadNtpTimestamp(reply.ReceiveTimestamp) == 0 ||
      ReadNtpTimestamp(reply.TransmitTimestamp) == 0) {
    return "Sync " + std::string(server) + " responses wrong";
  }
  // A reply that does not carry our send time back answers some other request (or
  // is forged): taking its timestamps would set the clock from a stranger.
  if (reply.OriginateTimestamp[0] != request.OriginateTimestamp[0] ||
      reply.OriginateTimestamp[1] != request.OriginateTimestamp[1]) {
    return "Sync " + std::string(server) +
           " reply refused: its originate timestamp does not match the request";
  }
  return std::nullopt;
}

}  // namespace sdr::service
