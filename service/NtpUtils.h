#pragma once
// The NTP message as this system sends and reads it, and the conversions between NTP
// timestamps and local date-times. Pure functions: safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/DateTime.h"

namespace sdr::service {

// An NTP timestamp in host order: the seconds of its era in the high 32 bits, the fraction
// of a second in units of 2^-32 s in the low 32 bits. The era number is not on the wire: a
// reader takes the era that puts the value nearest a time it knows (RFC 5905), so times
// after 2036-02-07 06:28:16 UTC (seconds wrapped to 0) read right. The client reads a
// server's times in a fixed window instead (NtpEra): its own clock may be decades off.
using NtpTimestamp = std::uint64_t;

inline constexpr std::int64_t kNsPerSecond = 1000000000;

// Unix nanoseconds -> NTP timestamp, to the nearest fraction unit; seconds modulo 2^32.
NtpTimestamp NtpFromUnixNs(std::int64_t unixNs);
// The seconds since 1900-01-01 00:00 UTC that the timestamp stands for in the era nearest
// the given moment: negative before 1900, 2^32 and more after 2036.
std::int64_t NtpEraSeconds(NtpTimestamp value, std::int64_t nearUnixNs);
// NTP timestamp -> Unix nanoseconds, read in the era nearest the given moment.
std::int64_t UnixNsFromNtp(NtpTimestamp value, std::int64_t nearUnixNs);
// The two network-order words of a timestamp field <-> the host-order value.
NtpTimestamp ReadNtpTimestamp(const std::uint32_t (&wire)[2]);
void WriteNtpTimestamp(NtpTimestamp value, std::uint32_t (&wire)[2]);

// The 16.16 short format of root delay and root dispersion, in host order: seconds to the
// nearest unit, negative values as 0, too large ones as the largest value.
std::uint32_t NtpShortFromSeconds(double seconds);
double SecondsFromNtpShort(std::uint32_t value);

// The precision field for a clock that advances in steps of resolutionNs: the smallest
// power of two (log2 seconds) not below the step.
std::int8_t PrecisionExponent(std::int64_t resolutionNs);

// The 48-byte NTP header without extension fields. Multi-byte fields stay in network
// byte order inside the record; read and write them through SwapBytes32.
struct TNtpPacket {
  std::uint8_t LiVnMode = 0;
  std::uint8_t Stratum = 0;
  std::int8_t Poll = 0;
  std::int8_t Precision = 0;
  std::uint32_t RootDelay = 0;
  std::uint32_t RootDispersion = 0;
  std::uint8_t ReferenceId[4] = {0, 0, 0, 0};
  std::uint32_t ReferenceTimestamp[2] = {0, 0};
  std::uint32_t OriginateTimestamp[2] = {0, 0};
  std::uint32_t ReceiveTimestamp[2] = {0, 0};
  std::uint32_t TransmitTimestamp[2] = {0, 0};
};
static_assert(sizeof(TNtpPacket) == 48, "the NTP header is exactly 48 bytes");

// Seconds from 1601-01-01 to 1900-01-01 (the NTP era start in file-time seconds).
inline constexpr std::int64_t kNtpEpochFileTimeSeconds = 9435484800LL;
// Seconds from 1900-01-01 to 1970-01-01.
inline constexpr std::int64_t kNtpToUnixSeconds = 2208988800LL;
// One millisecond in NTP fraction units, truncated (2^32 / 1000).
inline constexpr std::uint32_t kNtpFractionPerMs = 4294967U;

// Reverses the four bytes of a 32-bit word in place.
void SwapBytes32(std::uint32_t& value);

// UTC offset of the current moment in seconds (local = UTC + bias): the bias the
// timestamp conversions use for every date.
std::int64_t CurrentUtcBiasSeconds();

// Local date-time -> NTP seconds and fraction, both in network byte order. The
// fraction carries whole milliseconds only; seconds wrap modulo 2^32.
void DateTimeToNtp(TDateTime local, std::uint32_t& seconds, std::uint32_t& fraction);
void DateTimeToNtp(TDateTime local, std::uint32_t& seconds, std::uint32_t& fraction,
                   std::int64_t biasSeconds);

// NTP seconds and fraction in network byte order -> local date-time, to the
// millisecond, in the era nearest nearUnixNs (without it: nearest this machine's real
// time). A fraction of 4,294,967,000 or more counts as one more second, carried on into
// minute, hour and day.
TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction);
TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction, std::int64_t biasSeconds);
TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction, std::int64_t biasSeconds,
                        std::int64_t nearUnixNs);

std::uint8_t PackLiVnMode(std::uint8_t li, std::uint8_t vn, std::uint8_t mode);
void UnpackLiVnMode(std::uint8_t value, std::uint8_t& li, std::uint8_t& vn, std::uint8_t& mode);

// Text of an NTP mode for the server log; modes without a name give their number.
std::string NtpModeText(int mode);

// Clock offset and round-trip delay in nanoseconds from the four times of one exchange
// (Unix nanoseconds; T2 and T3 as ReadServerTimes reads them). A positive offset means
// the local clock is behind the server.
std::int64_t NtpOffsetNs(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4);
std::int64_t NtpDelayNs(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4);

// Builds the client request: version 4, mode 3, T1 (Unix nanoseconds) in both the
// originate and the transmit field (servers copy the transmit field into their reply's
// originate; this system's own server keeps the originate field as it came).
TNtpPacket MakeNtpRequest(std::int64_t t1UnixNs);

// The highest stratum of a server that is synchronized to something (16: unsynchronized).
inline constexpr int kMaxUsableStratum = 15;

// The largest root distance (root delay / 2 + root dispersion) of a usable server, in
// seconds: the limit standard clients apply (RFC 5905 MAXDIST).
inline constexpr double kMaxRootDistanceSeconds = 1.5;

// The smallest datagram that carries an NTP reply: the header without extension fields.
inline constexpr std::size_t kNtpHeaderSize = 48;

// Whether a datagram from the server answers the request that was sent: a server's reply
// (mode 4) carrying our send time back. Anything else (a late answer to an earlier
// request, a copy, a forgery, a request echoed back) is no answer: the reason, or nothing
// when it answers. The datagram is at least a header long.
std::optional<std::string> MismatchedReply(const TNtpPacket& reply, const TNtpPacket& request);

// Checks a reply against the request that was sent: version 3 or 4, a server that claims
// valid time (LI not 3, stratum 1 to 15: stratum 0 is a kiss-of-death) and knows it within
// the root distance limit, both timestamps set, our send time carried back. Returns the
// event text of the first rule broken, or nothing when the reply is usable.
std::optional<std::string> CheckNtpReply(const TNtpPacket& reply, const TNtpPacket& request,
                                         std::string_view server);

}  // namespace sdr::service
