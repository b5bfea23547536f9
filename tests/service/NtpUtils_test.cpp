// Timestamp conversions, first-byte packing, offset and delay, reply checks and the
// clock correction, as tables of cases.

#include "service/NtpUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace sdr::service {
namespace {

// Builds a TDateTime from calendar fields through EncodeDateTime. Milliseconds default to 0, so
// most cases state whole seconds only.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// Prints a TDateTime down to the millisecond, so a failing case names its moment rather than a day
// fraction.
std::string Text(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month,
                f.day, f.hour, f.minute, f.second, f.millisecond);
  return buffer;
}

// DateTimeToNtp writes seconds since 1900 and the fraction in network byte order, hence ntohl
// before comparing. 1970-01-01 is 2208988800 s after 1900, and 2036-02-07 06:28:16 is 2^32 s after
// it, so the 32-bit seconds wrap to 0. One millisecond is 4294967 units, so 500 ms gives 500 ×
// 4294967 = 2147483500, not 2^31. The bias is subtracted: local 01:00 with 3600 is 00:00 UTC.
TEST(NtpUtils, DateTimeToNtpTable) {
  struct Case {
    TDateTime local;
    std::int64_t bias;
    std::uint32_t seconds;
    std::uint32_t fraction;
  };
  const Case cases[] = {
      {At(1900, 1, 1, 0, 0, 0), 0, 0U, 0U},
      {At(1970, 1, 1, 0, 0, 0), 0, 2208988800U, 0U},
      {At(2036, 2, 7, 6, 28, 15), 0, 4294967295U, 0U},
      {At(2036, 2, 7, 6, 28, 16), 0, 0U, 0U},  // no era number: wraps
      {At(2036, 2, 7, 6, 28, 17, 1), 0, 1U, 4294967U},
      {At(2020, 5, 17, 10, 0, 0, 500), 0, 3798698400U, 2147483500U},
      {At(2020, 5, 17, 10, 0, 0, 999), 0, 3798698400U, 4290672033U},
      {At(2020, 5, 17, 10, 0, 0, 1), 0, 3798698400U, 4294967U},
      // Local time is taken back to UTC by the bias: UTC+1 and UTC-5.
      {At(1970, 1, 1, 1, 0, 0), 3600, 2208988800U, 0U},
      {At(1969, 12, 31, 19, 0, 0), -18000, 2208988800U, 0U},
      // Before 1900 the low 32 bits of the negative count.
      {At(1899, 12, 31, 23, 59, 59), 0, 4294967295U, 0U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.local) + " bias " + std::to_string(c.bias));
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
    DateTimeToNtp(c.local, seconds, fraction, c.bias);
    EXPECT_EQ(c.seconds, ntohl(seconds));
    EXPECT_EQ(c.fraction, ntohl(fraction));
  }
  // The millisecond is the rounded millisecond of the value: 0.6 ms gives 1 ms.
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;
  // Dividing by kMsPerDay turns 0.6 ms into the day fraction TDateTime counts in. Rounding lifts
  // it to 1 ms, so the fraction is one millisecond's units instead of 0.
  DateTimeToNtp(At(2020, 1, 1, 0, 0, 0) + 0.6 / kMsPerDay, seconds, fraction, 0);
  EXPECT_EQ(kNtpFractionPerMs, ntohl(fraction));
}

// Goes through whole milliseconds, so the result is always a multiple of 1000000 ns.
std::int64_t UnixNs(TDateTime utc) {
  return UnixMsFromDateTime(utc) * 1000000;
}

// NtpToDateTime takes wire-order seconds and fraction, a bias added to give local time, and a
// moment in Unix nanoseconds that picks the 2^32-second era the seconds belong to. The fraction
// becomes milliseconds by integer division by 4294967. So 4294966 gives 0 ms and 4294967 gives 1
// ms, while 4294967000 gives 1000 ms, which carries into the next second.
TEST(NtpUtils, NtpToDateTimeTable) {
  const std::uint32_t noon30 = 3798698400U + 2 * 3600 + 30;  // 2020-05-17 12:00:30 UTC
  struct Case {
    std::uint32_t seconds;
    std::uint32_t fraction;
    std::int64_t bias;
    TDateTime expected;
    TDateTime near = 0;  // the era nearest this moment (0: nearest 2020)
  };
  const Case cases[] = {
      {2208988800U, 0U, 0, At(1970, 1, 1, 0, 0, 0)},
      {0U, 0U, 0, At(1900, 1, 1, 0, 0, 0), At(1920, 1, 1, 0, 0, 0)},
      {4294967295U, 0U, 0, At(2036, 2, 7, 6, 28, 15)},
      // Past the rollover the seconds start again at 0, in the next era.
      {0U, 0U, 0, At(2036, 2, 7, 6, 28, 16)},
      {5U, 2147483500U, 0, At(2036, 2, 7, 6, 28, 21, 500), At(2036, 2, 7, 6, 28, 11)},
      {1574703104U, 0U, 3600, At(2086, 1, 1, 1, 0, 0), At(2060, 1, 1, 0, 0, 0)},
      {4294967290U, 0U, 0, At(2036, 2, 7, 6, 28, 10), At(2040, 6, 1, 0, 0, 0)},
      {noon30, 2147483500U, 0, At(2020, 5, 17, 12, 0, 30, 500)},
      {noon30, 4294967295U, 0, At(2020, 5, 17, 12, 0, 31, 0)},  // 1000 ms: one more second
      {noon30, 4294967000U, 0, At(2020, 5, 17, 12, 0, 31, 0)},
      {noon30, 4294966999U, 0, At(2020, 5, 17, 12, 0, 30, 999)},
      {noon30, 4294966U, 0, At(2020, 5, 17, 12, 0, 30, 0)},  // integer division
      {noon30, 4294967U, 0, At(2020, 5, 17, 12, 0, 30, 1)},
      {noon30, 0U, 7200, At(2020, 5, 17, 14, 0, 30)},
      // The carry of the 1000th millisecond goes on into minute, hour and day.
      {noon30 + 29, 4294967295U, 0, At(2020, 5, 17, 12, 1, 0)},
      {3798698400U + 14 * 3600 - 1, 4294967295U, 0, At(2020, 5, 18, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.fraction));
    // A zero near means none was given, so the era nearest 2020 is used. That reads 0 s as 2036,
    // which is why the 1900 case names 1920 to stay in era 0.
    const TDateTime near = c.near != 0 ? c.near : At(2020, 1, 1, 0, 0, 0);
    const TDateTime got = NtpToDateTime(htonl(c.seconds), htonl(c.fraction), c.bias, UnixNs(near));
    EXPECT_EQ(Text(c.expected), Text(got));
    EXPECT_EQ(UnixMsFromDateTime(c.expected), UnixMsFromDateTime(got));
  }
}

// Without a bias argument both directions use the current bias, so a local moment that goes to the
// wire and back must keep its exact millisecond, including the last millisecond of a leap day.
TEST(NtpUtils, RoundTripKeepsTheMillisecondWithTheCurrentBias) {
  for (const TDateTime t : {At(1995, 3, 26, 2, 30, 0, 1), At(2024, 2, 29, 23, 59, 59, 999),
                            At(2026, 10, 25, 1, 15, 7, 500), At(2000, 1, 1, 0, 0, 0, 0)}) {
    SCOPED_TRACE(Text(t));
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
    DateTimeToNtp(t, seconds, fraction);
    EXPECT_EQ(UnixMsFromDateTime(t), UnixMsFromDateTime(NtpToDateTime(seconds, fraction)));
  }
}

// The first byte holds the leap indicator in the top two bits, the version in the next three and
// the mode in the low three. For example, 0, 4, 3 is binary 00 100 011, which is 0x23. Unpacking
// starts from 9s so that a field left unwritten would show.
TEST(NtpUtils, FirstBytePackingAndSwap) {
  struct Case {
    std::uint8_t li, vn, mode, packed;
  };
  const Case cases[] = {{0, 4, 3, 0x23}, {0, 4, 4, 0x24}, {0, 3, 3, 0x1B},
                        {3, 7, 7, 0xFF}, {0, 0, 0, 0x00}, {3, 2, 4, 0xD4}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.packed, PackLiVnMode(c.li, c.vn, c.mode));
    std::uint8_t li = 9, vn = 9, mode = 9;
    UnpackLiVnMode(c.packed, li, vn, mode);
    EXPECT_EQ(c.li, li);
    EXPECT_EQ(c.vn, vn);
    EXPECT_EQ(c.mode, mode);
  }
  std::uint32_t word = 0x12345678U;
  // SwapBytes32 reverses the four bytes, so applying it twice gives back the original word.
  SwapBytes32(word);
  EXPECT_EQ(0x78563412U, word);
  SwapBytes32(word);
  EXPECT_EQ(0x12345678U, word);
}

// Modes 1 to 6 have names; 0 and 7 have none and are printed as their number.
TEST(NtpUtils, ModeTexts) {
  const std::pair<int, const char*> cases[] = {
      {0, "0"},
      {1, "Symmetric Active"},
      {2, "Symmetric Passive"},
      {3, "Client"},
      {4, "Server"},
      {5, "Broadcast or Multicast"},
      {7, "7"},
      {6, "NTP control message"},
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(text, NtpModeText(mode));
}

// Timestamps on the wire at full resolution, read back in the era nearest a moment the
// reader knows: on both sides of the 2036 rollover and decades away from it.
TEST(NtpUtils, EraAndResolutionTable) {
  struct Case {
    const char* name;
    std::int64_t unixNs;  // the moment on the wire
    std::int64_t nearNs;  // the reader's own time
    std::uint32_t seconds;
    std::uint32_t fraction;
  };
  constexpr std::int64_t kS = 1000000000;
  constexpr std::int64_t kRollover = 2085978496;  // 2036-02-07 06:28:16 UTC
  // The fraction is nanoseconds scaled by 2^32/10^9 and rounded. One nanosecond gives 4.29, so 4,
  // and the last nanosecond of a second gives 4294967291.7, so 4294967292. A nanosecond before
  // 1970 borrows a second: 2208988799 s with that same fraction. 60 years after 2026 is 5869670400
  // s since 1900, which is 1574703104 once 2^32 is taken off.
  const Case cases[] = {
      {"Unix epoch", 0, 0, 2208988800U, 0U},
      {"half a second", kS / 2, 0, 2208988800U, 0x80000000U},
      {"one nanosecond is four fraction units", 1, 0, 2208988800U, 4U},
      {"the last nanosecond of a second", kS - 1, 0, 2208988800U, 4294967292U},
      {"a nanosecond before 1970", -1, 0, 2208988799U, 4294967292U},
      {"the last second of era 0", (kRollover - 1) * kS, kRollover * kS, 4294967295U, 0U},
      {"the first second of era 1", kRollover * kS, (kRollover - 1) * kS, 0U, 0U},
      {"server 5 s after the rollover, reader 5 s before", (kRollover + 5) * kS,
       (kRollover - 5) * kS, 5U, 0U},
      {"server 5 s before the rollover, reader 5 s after", (kRollover - 5) * kS,
       (kRollover + 5) * kS, 4294967291U, 0U},
      {"server 60 years ahead of a reader in 2026", 3660681600LL * kS, 1797206400LL * kS,
       1574703104U, 0U},
      {"server 60 years behind a reader in 2100", 2222121600LL * kS, 4102444800LL * kS, 136143104U,
       0U},
      {"server in 1970, reader in 2026", 123 * kS, 1797206400LL * kS, 2208988923U, 0U},
      {"1900 for a reader in 1920", -2208988800LL * kS, -1577923200LL * kS, 0U, 0U},
      {"2096 for a reader in 2096", 3976214400LL * kS + 250000000, 3976214400LL * kS, 1890235904U,
       0x40000000U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NtpTimestamp wire = NtpFromUnixNs(c.unixNs);
    EXPECT_EQ(c.seconds, wire >> 32);
    EXPECT_EQ(c.fraction, wire & 0xFFFFFFFFU);
    // Back from the wire to the nanosecond, in the era nearest the reader.
    EXPECT_EQ(c.unixNs, UnixNsFromNtp(wire, c.nearNs));
    // NtpEraSeconds counts seconds since 1900 without wrapping. C++ division truncates toward
    // zero, so the expected value subtracts one for a negative remainder: −1 ns floors to −1 s
    // before kNtpToUnixSeconds is added.
    EXPECT_EQ(c.unixNs / kS + (c.unixNs % kS < 0 ? -1 : 0) + kNtpToUnixSeconds,
              NtpEraSeconds(wire, c.nearNs));
    std::uint32_t words[2];
    // The seconds go into the first of the two 32-bit words in network order, and ReadNtpTimestamp
    // must rebuild the identical 64-bit value.
    WriteNtpTimestamp(wire, words);
    EXPECT_EQ(c.seconds, ntohl(words[0]));
    EXPECT_EQ(wire, ReadNtpTimestamp(words));
  }
  // A fraction that rounds to a whole second carries into the seconds.
  EXPECT_EQ(2 * kS, UnixNsFromNtp(NtpFromUnixNs(kS) | 0xFFFFFFFFU, 0));
}

// The short format is 16.16 fixed point: 1 s is 0x00010000. Negative and NaN inputs give 0, and
// values too large stay at 0xFFFFFFFF instead of wrapping. PrecisionExponent returns the smallest
// e with 2^e seconds at least the tick: 1 ns gives −29, since 2^−29 s is about 1.86 ns, 60 ns
// gives −23, and a tick of 0 counts as 1 ns.
TEST(NtpUtils, ShortFormatAndPrecision) {
  EXPECT_EQ(0x00010000U, NtpShortFromSeconds(1.0));
  EXPECT_EQ(0x00008000U, NtpShortFromSeconds(0.5));
  EXPECT_EQ(0U, NtpShortFromSeconds(-3.0));
  EXPECT_EQ(0U, NtpShortFromSeconds(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(0xFFFFFFFFU, NtpShortFromSeconds(1e9));
  EXPECT_DOUBLE_EQ(16.0, SecondsFromNtpShort(0x00100000U));
  const std::pair<std::int64_t, int> precisions[] = {
      {1, -29}, {29, -25}, {60, -23}, {1000, -19}, {1000000, -9}, {1000000000, 0}, {0, -29}};
  for (const auto& [ns, exponent] : precisions) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(exponent, PrecisionExponent(ns));
  }
}

// The offset is ((t2 − t1) + (t3 − t4)) / 2 and the delay is (t4 − t1) − (t3 − t2), both kept in
// nanoseconds. Second case: (2510 + 2511 − 12) / 2 = 2504.5 ms offset, and 12 − 1 = 11 ms delay.
TEST(NtpUtils, OffsetAndDelayTable) {
  const std::int64_t base = UnixNs(At(2026, 6, 1, 12, 0, 0));
  constexpr std::int64_t kMs = 1000000;
  struct Case {
    std::int64_t t1, t2, t3, t4;  // nanoseconds after base
    std::int64_t offset, delay;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},
      {0, 2510 * kMs, 2511 * kMs, 12 * kMs, 2504500000, 11 * kMs},  // local clock 2.5 s behind
      {0, -1000 * kMs, -999 * kMs, 3 * kMs, -1001 * kMs, 2 * kMs},  // local clock ahead
      {0, 5 * kMs, 6 * kMs, 10 * kMs, 500000, 9 * kMs},             // a half millisecond stays
      {100 * kMs, 103 * kMs, 104 * kMs, 107 * kMs, 0, 6 * kMs},
      // Loopback: tens of microseconds, not rounded away.
      {0, 21000, 24000, 40000, 2500, 37000},
      {0, 12345, 12346, 20001, 2345, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t2));
    EXPECT_EQ(c.offset, NtpOffsetNs(base + c.t1, base + c.t2, base + c.t3, base + c.t4));
    EXPECT_EQ(c.delay, NtpDelayNs(base + c.t1, base + c.t2, base + c.t3, base + c.t4));
  }
}

// The request is 0x23 (LI 0, version 4, client) with zeros up to the originate field. The send
// time is written to both originate (bytes 24–31) and transmit (40–47), while receive (32–39)
// stays zero. Originate read back in t1's own era gives t1 to the nanosecond.
TEST(NtpUtils, RequestCarriesTheSendTimeInOriginateAndTransmit) {
  const std::int64_t t1 = UnixNs(At(2026, 6, 1, 12, 0, 0, 250)) + 123456;
  const TNtpPacket request = MakeNtpRequest(t1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
  EXPECT_EQ(0x23, bytes[0]);
  for (int i = 1; i < 24; ++i) EXPECT_EQ(0, bytes[i]) << i;
  for (int i = 32; i < 40; ++i) EXPECT_EQ(0, bytes[i]) << i;
  EXPECT_EQ(0, std::memcmp(bytes + 24, bytes + 40, 8));
  EXPECT_EQ(t1, UnixNsFromNtp(ReadNtpTimestamp(request.OriginateTimestamp), t1));
  EXPECT_EQ(NtpFromUnixNs(t1), ReadNtpTimestamp(request.TransmitTimestamp));
}

// Each case starts from a reply copied from the request, so its originate field holds the
// request's send time. It is then made a valid version 4 server reply of stratum 2 with receive
// and transmit a second later, and one change decides the outcome. The cases show the check order:
// a bad version or a kiss-of-death is reported before empty timestamps.
TEST(NtpUtils, ReplyChecksTable) {
  const TNtpPacket request = MakeNtpRequest(UnixNs(At(2026, 6, 1, 12, 0, 0, 250)));
  auto good = [&request] {
    TNtpPacket reply = request;  // received into the request's buffer
    reply.LiVnMode = PackLiVnMode(0, 4, 4);
    reply.Stratum = 2;
    DateTimeToNtp(At(2026, 6, 1, 12, 0, 1), reply.ReceiveTimestamp[0], reply.ReceiveTimestamp[1]);
    DateTimeToNtp(At(2026, 6, 1, 12, 0, 1, 1), reply.TransmitTimestamp[0],
                  reply.TransmitTimestamp[1]);
    return reply;
  };
  const std::string notSupported2 = "Sync srv uses NTP-protocol version 2 which is not supported";
  const std::string wrong = "Sync srv responses wrong";
  const std::string spoofed =
      "Sync srv reply refused: its originate timestamp does not match the request";
  struct Case {
    const char* name;
    void (*change)(TNtpPacket&);
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"version 4", [](TNtpPacket&) {}, ""},
      {"version 3", [](TNtpPacket& p) { p.LiVnMode = PackLiVnMode(0, 3, 4); }, ""},
      {"version 2", [](TNtpPacket& p) { p.LiVnMode = PackLiVnMode(0, 2, 4); }, notSupported2},
      {"version 5", [](TNtpPacket& p) { p.LiVnMode = PackLiVnMode(0, 5, 4); },
       "Sync srv uses NTP-protocol version 5 which is not supported"},
      {"version 2 wins over empty timestamps",
       [](TNtpPacket& p) {
         p.LiVnMode = PackLiVnMode(0, 2, 4);
         p.ReceiveTimestamp[0] = 0;
       },
       notSupported2},
      {"receive zero", [](TNtpPacket& p) { p.ReceiveTimestamp[0] = p.ReceiveTimestamp[1] = 0; },
       wrong},
      {"transmit zero", [](TNtpPacket& p) { p.TransmitTimestamp[0] = p.TransmitTimestamp[1] = 0; },
       wrong},
      // A server that says its time is invalid must not set the clock.
      {"alarm (LI 3) refused", [](TNtpPacket& p) { p.LiVnMode = PackLiVnMode(3, 4, 4); },
       "Sync srv reply refused: the server's clock is not synchronized (leap indicator 3)"},
      {"kiss-of-death RATE refused",
       [](TNtpPacket& p) {
         p.Stratum = 0;
         std::memcpy(p.ReferenceId, "RATE", 4);
       },
       "Sync srv reply refused: kiss-of-death RATE"},
      {"kiss-of-death with a code that is no text",
       [](TNtpPacket& p) {
         // With stratum 0 the reference id is a four-byte kiss code. One that is not printable
         // text is shown in hexadecimal, here 0x000000FF.
         p.Stratum = 0;
         p.ReferenceId[0] = 0;
         p.ReferenceId[3] = 0xFF;
       },
       "Sync srv reply refused: kiss-of-death 0x000000FF"},
      {"kiss-of-death wins over empty timestamps",
       [](TNtpPacket& p) {
         p.Stratum = 0;
         std::memcpy(p.ReferenceId, "DENY", 4);
         p.ReceiveTimestamp[0] = p.TransmitTimestamp[0] = 0;
       },
       "Sync srv reply refused: kiss-of-death DENY"},
      {"stratum 16 refused", [](TNtpPacket& p) { p.Stratum = 16; },
       "Sync srv reply refused: stratum 16 is above 15"},
      {"stratum 15 accepted", [](TNtpPacket& p) { p.Stratum = 15; }, ""},
      {"LI 1 (leap second ahead) accepted",
       [](TNtpPacket& p) { p.LiVnMode = PackLiVnMode(1, 4, 4); }, ""},
      {"any mode accepted", [](TNtpPacket& p) { p.LiVnMode = PackLiVnMode(0, 4, 1); }, ""},
      {"originate zero (reply to another request)",
       [](TNtpPacket& p) { p.OriginateTimestamp[0] = p.OriginateTimestamp[1] = 0; }, spoofed},
      {"originate one fraction unit off",
       [](TNtpPacket& p) { p.OriginateTimestamp[1] = htonl(ntohl(p.OriginateTimestamp[1]) + 1); },
       spoofed},
      // Seconds 0 is the first second after the 2036 rollover, not an empty field.
      {"receive in the first second of the next era",
       [](TNtpPacket& p) {
         // A zero seconds word with a nonzero fraction is a real time after the rollover. Only a
         // field that is zero in both words counts as empty.
         p.ReceiveTimestamp[0] = 0;
         p.ReceiveTimestamp[1] = htonl(5);
       },
       ""},
      {"receive all zeros",
       [](TNtpPacket& p) { p.ReceiveTimestamp[0] = p.ReceiveTimestamp[1] = 0; }, wrong},
      // Root distance = root delay / 2 + root dispersion, at most 1.5 s.
      {"root distance 1.5 s accepted",
       [](TNtpPacket& p) {
         // Root distance is delay / 2 plus dispersion: 0.5 + 1.0 = 1.5 s, exactly the limit, so
         // the bound is inclusive. A 3.5 s delay alone gives 1.75 s and is refused.
         p.RootDelay = htonl(NtpShortFromSeconds(1.0));
         p.RootDispersion = htonl(NtpShortFromSeconds(1.0));
       },
       ""},
      {"root dispersion 16 s refused",
       [](TNtpPacket& p) { p.RootDispersion = htonl(NtpShortFromSeconds(16.0)); },
       "Sync srv reply refused: root distance 16 s is above 1.5 s"},
      {"root delay 3.5 s refused",
       [](TNtpPacket& p) { p.RootDelay = htonl(NtpShortFromSeconds(3.5)); },
       "Sync srv reply refused: root distance 1.75 s is above 1.5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNtpPacket reply = good();
    c.change(reply);
    const std::optional<std::string> result = CheckNtpReply(reply, request, "srv");
    // An accepted reply yields an empty optional, compared here as the empty string.
    EXPECT_EQ(c.expected, result.value_or(""));
  }
}

}  // namespace
}  // namespace sdr::service
