#include "service/NtpUtils.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace sdr::service {
namespace {

std::int64_t ToUnixMs(TDateTime value) {
  return UnixMsFromDateTime(value);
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
  return NtpToDateTime(seconds, fraction, CurrentUtcBiasSeconds());
}

TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction, std::int64_t biasSeconds) {
  const std::int64_t sec = ntohl(seconds);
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

// The four times carry whole milliseconds; computing on millisecond counts keeps the
// day-fraction rounding noise of the date-time values out of the result.
double NtpOffset(TDateTime t1, TDateTime t2, TDateTime t3, TDateTime t4) {
  const std::int64_t sum = (ToUnixMs(t2) - ToUnixMs(t1)) + (ToUnixMs(t3) - ToUnixMs(t4));
  return static_cast<double>(sum) / 2000.0;
}

double NtpDelay(TDateTime t1, TDateTime t2, TDateTime t3, TDateTime t4) {
  const std::int64_t d = (ToUnixMs(t4) - ToUnixMs(t1)) - (ToUnixMs(t3) - ToUnixMs(t2));
  return static_cast<double>(d) / 1000.0;
}

TNtpPacket MakeNtpRequest(TDateTime t1) {
  TNtpPacket request;
  request.LiVnMode = PackLiVnMode(0, 4, 3);
  DateTimeToNtp(t1, request.OriginateTimestamp[0], request.OriginateTimestamp[1]);
  request.TransmitTimestamp[0] = request.OriginateTimestamp[0];
  request.TransmitTimestamp[1] = request.OriginateTimestamp[1];
  return request;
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
  if (reply.ReceiveTimestamp[0] == 0 || reply.TransmitTimestamp[0] == 0 ||
      NtpToDateTime(reply.ReceiveTimestamp[0], reply.ReceiveTimestamp[1]) == 0.0 ||
      NtpToDateTime(reply.TransmitTimestamp[0], reply.TransmitTimestamp[1]) == 0.0) {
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

std::optional<std::int64_t> CorrectionMs(double offsetSeconds) {
  double ms = offsetSeconds * 1000.0;
  if (!std::isfinite(ms)) return std::nullopt;
  // Offsets are multiples of half a millisecond; snap away the binary noise of the
  // multiplication so an exact 3 ms never rounds up to 4.
  const double nearest = std::round(ms);
  if (std::fabs(ms - nearest) < 1e-6) ms = nearest;
  const double up = std::ceil(ms);
  // Two NTP timestamps are at most 2^32 s apart; anything beyond that is no offset.
  constexpr double kLimit = 9.0e15;
  if (up < -kLimit || up > kLimit) return std::nullopt;
  return static_cast<std::int64_t>(up);
}

}  // namespace sdr::service
