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

TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

std::string Text(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month,
                f.day, f.hour, f.minute, f.second, f.millisecond);
  return buffer;
}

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
  DateTimeToNtp(At(2020, 1, 1, 0, 0, 0) + 0.6 / kMsPerDay, seconds, fraction, 0);
  EXPECT_EQ(kNtpFractionPerMs, ntohl(fraction));
}

TEST(NtpUtils, NtpToDateTimeTable) {
  const std::uint32_t noon30 = 3798698400U + 2 * 3600 + 30;  // 2020-05-17 12:00:30 UTC
  struct Case {
    std::uint32_t seconds;
    std::uint32_t fraction;
    std::int64_t bias;
    TDateTime expected;
  };
  const Case cases[] = {
      {2208988800U, 0U, 0, At(1970, 1, 1, 0, 0, 0)},
      {0U, 0U, 0, At(1900, 1, 1, 0, 0, 0)},
      {4294967295U, 0U, 0, At(2036, 2, 7, 6, 28, 15)},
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
    const TDateTime got = NtpToDateTime(htonl(c.seconds), htonl(c.fraction), c.bias);
    EXPECT_EQ(Text(c.expected), Text(got));
    EXPECT_EQ(UnixMsFromDateTime(c.expected), UnixMsFromDateTime(got));
  }
}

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
  SwapBytes32(word);
  EXPECT_EQ(0x78563412U, word);
  SwapBytes32(word);
  EXPECT_EQ(0x12345678U, word);
}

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

TEST(NtpUtils, OffsetAndDelayTable) {
  const TDateTime base = At(2026, 6, 1, 12, 0, 0);
  auto ms = [base](int v) { return base + v / kMsPerDay; };
  struct Case {
    int t1, t2, t3, t4;
    double offset, delay;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0.0, 0.0},
      {0, 2510, 2511, 12, 2.5045, 0.011},  // local clock 2.5 s behind
      {0, -1000, -999, 3, -1.001, 0.002},  // local clock ahead
      {0, 5, 6, 10, 0.0005, 0.009},        // a half millisecond stays
      {100, 103, 104, 107, 0.0, 0.006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t2));
    EXPECT_DOUBLE_EQ(c.offset, NtpOffset(ms(c.t1), ms(c.t2), ms(c.t3), ms(c.t4)));
    EXPECT_DOUBLE_EQ(c.delay, NtpDelay(ms(c.t1), ms(c.t2), ms(c.t3), ms(c.t4)));
  }
}

TEST(NtpUtils, RequestCarriesTheSendTimeInOriginateAndTransmit) {
  const TDateTime t1 = At(2026, 6, 1, 12, 0, 0, 250);
  const TNtpPacket request = MakeNtpRequest(t1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
  EXPECT_EQ(0x23, bytes[0]);
  for (int i = 1; i < 24; ++i) EXPECT_EQ(0, bytes[i]) << i;
  for (int i = 32; i < 40; ++i) EXPECT_EQ(0, bytes[i]) << i;
  EXPECT_EQ(0, std::memcmp(bytes + 24, bytes + 40, 8));
  EXPECT_EQ(UnixMsFromDateTime(t1),
            UnixMsFromDateTime(
                NtpToDateTime(request.OriginateTimestamp[0], request.OriginateTimestamp[1])));
  EXPECT_EQ(250U * kNtpFractionPerMs, ntohl(request.OriginateTimestamp[1]));
}

TEST(NtpUtils, ReplyChecksTable) {
  const TNtpPacket request = MakeNtpRequest(At(2026, 6, 1, 12, 0, 0, 250));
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
      {"receive seconds zero", [](TNtpPacket& p) { p.ReceiveTimestamp[0] = 0; }, wrong},
      {"transmit seconds zero", [](TNtpPacket& p) { p.TransmitTimestamp[0] = 0; }, wrong},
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
      {"originate one millisecond off",
       [](TNtpPacket& p) { p.OriginateTimestamp[1] = htonl(251U * kNtpFractionPerMs); }, spoofed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNtpPacket reply = good();
    c.change(reply);
    const std::optional<std::string> result = CheckNtpReply(reply, request, "srv");
    EXPECT_EQ(c.expected, result.value_or(""));
  }
}

TEST(NtpUtils, CorrectionRoundsUpToWholeMillisecondsForAnyOffset) {
  struct Case {
    double offset;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {0.0002, 1},
      {-0.0002, 0},
      {-0.0007, 0},
      {-0.0015, -1},
      {0.0, 0},
      {0.003, 3},  // an exact count stays exact despite binary fractions
      {0.0005, 1},
      {2.5045, 2505},
      {-2.5, -2500},
      {2147483.647, 2147483647},
      // Beyond 24.8 days: a machine that starts in 2000 or 1970 is corrected too.
      {2147483.6475, 2147483648},
      {-2147483.6495, -2147483649},
      {30.0 * 86400, 2592000000},
      {-26.0 * 365.25 * 86400, -820497600000},
      {2208988800.0, 2208988800000},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(c.expected, CorrectionMs(c.offset));
  }
}

}  // namespace
}  // namespace sdr::service
