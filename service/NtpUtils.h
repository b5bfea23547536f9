#pragma once
// The NTP message as this system sends and reads it, and the conversions between NTP
// timestamps and local date-times. Pure functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/DateTime.h"

namespace sdr::service {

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
// millisecond. A fraction of 4,294,967,000 or more counts as one more second, carried
// on into minute, hour and day.
TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction);
TDateTime NtpToDateTime(std::uint32_t seconds, std::uint32_t fraction, std::int64_t biasSeconds);

std::uint8_t PackLiVnMode(std::uint8_t li, std::uint8_t vn, std::uint8_t mode);
void UnpackLiVnMode(std::uint8_t value, std::uint8_t& li, std::uint8_t& vn, std::uint8_t& mode);

// Text of an NTP mode for the server log; modes without a name give their number.
std::string NtpModeText(int mode);

// Clock offset and round-trip delay in seconds from the four local date-times of one
// exchange. A positive offset means the local clock is behind the server.
double NtpOffset(TDateTime t1, TDateTime t2, TDateTime t3, TDateTime t4);
double NtpDelay(TDateTime t1, TDateTime t2, TDateTime t3, TDateTime t4);

// Builds the client request: version 4, mode 3, T1 in both the originate and the
// transmit field (servers copy the transmit field into their reply's originate; this
// system's own server keeps the originate field as it came).
TNtpPacket MakeNtpRequest(TDateTime t1);

// The highest stratum of a server that is synchronized to something (16: unsynchronized).
inline constexpr int kMaxUsableStratum = 15;

// Checks a reply against the request that was sent: version 3 or 4, a server that claims
// valid time (LI not 3, stratum 1 to 15: stratum 0 is a kiss-of-death), both timestamps
// set, our send time carried back. Returns the event text of the
// first rule broken, or nothing when the reply is usable.
std::optional<std::string> CheckNtpReply(const TNtpPacket& reply, const TNtpPacket& request,
                                         std::string_view server);

// The correction to step the clock by: the offset in whole milliseconds rounded
// toward plus infinity; nothing only for a value that is no offset at all (not finite,
// or beyond any distance two NTP timestamps can have).
std::optional<std::int64_t> CorrectionMs(double offsetSeconds);

}  // namespace sdr::service
