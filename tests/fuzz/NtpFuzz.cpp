// libFuzzer target of the NTP messages: any datagram as a request to the own server, and
// any 48 bytes as the reply to our request. Besides not crashing, the server answers
// exactly the client and symmetric-active requests of versions 1 to 4 and at least 48
// bytes, the client
// accepts no reply from a server that says its time is invalid, and an exchange with a
// server whose clock is anywhere in the window the client reads servers in measures
// exactly the difference of the two clocks, wherever the client's own clock is.

#include <cstdint>
#include <cstring>
#include <span>

#include "service/NtpEra.h"
#include "service/NtpUtils.h"
#include "service/TimeServer.h"

namespace {

using namespace sdr::service;

constexpr std::int64_t kNs = 1000000000;

void CheckRequestHandling(const std::uint8_t* data, std::size_t size) {
  const RequestVerdict verdict = ClassifyRequest(std::span(data, size), size);
  const int mode = size > 0 ? data[0] & 7 : -1;
  const int version = size > 0 ? data[0] >> 3 & 7 : -1;
  // Client and symmetric-active requests of versions 1 to 4.
  const bool request = size >= 48 && (mode == 3 || mode == 1) && version >= 1 && version <= 4;
  if (request != (verdict == RequestVerdict::Answer)) __builtin_trap();
  if (verdict != RequestVerdict::Answer) return;
  std::uint8_t packet[48];
  std::memcpy(packet, data, 48);
  ReplyHeader header;
  header.stratum = 44;
  header.precision = -24;
  BuildNtpReply(packet, header, 0x0102030405060708ULL, 0x1112131415161718ULL);
  static constexpr std::uint8_t kZero[8] = {};
  const std::uint8_t* originate = std::memcmp(data + 40, kZero, 8) != 0 ? data + 40 : data + 24;
  // Mode 4 to a client, mode 2 to a symmetric-active peer.
  const std::uint8_t first = mode == 1 ? 0x22 : 0x24;
  if (packet[0] != first || packet[1] != 44 || static_cast<std::int8_t>(packet[3]) != -24 ||
      std::memcmp(packet + 24, originate, 8) != 0 || std::memcmp(packet + 12, "LCOL", 4) != 0 ||
      packet[32] != 0x01 || packet[47] != 0x18) {
    __builtin_trap();
  }
}

void CheckReply(const std::uint8_t* data, std::size_t size) {
  if (size < 48) return;
  TNtpPacket reply;
  std::memcpy(&reply, data, 48);
  const std::int64_t t1 = 1797206400LL * kNs;  // 2026-12-14
  TNtpPacket request = MakeNtpRequest(t1);
  // Usually the reply carries our send time back; the fuzzer may choose another.
  if (size >= 56) std::memcpy(request.OriginateTimestamp, data + 48, 8);
  if (CheckNtpReply(reply, request, "fuzz.example")) return;
  std::uint8_t li = 0;
  std::uint8_t vn = 0;
  std::uint8_t mode = 0;
  UnpackLiVnMode(reply.LiVnMode, li, vn, mode);
  if (li == 3 || reply.Stratum == 0 || reply.Stratum > kMaxUsableStratum || (vn != 3 && vn != 4)) {
    __builtin_trap();
  }
  // Every accepted reply's receive time is read in the window, its transmit time within
  // half an era of it.
  const ServerTimes times = ReadServerTimes(ReadNtpTimestamp(reply.ReceiveTimestamp),
                                            ReadNtpTimestamp(reply.TransmitTimestamp));
  const std::int64_t t2 = times.receiveNs;
  const std::int64_t t3 = times.transmitNs;
  const std::int64_t windowStart = ServerWindowStartUnixSeconds() * kNs;
  constexpr std::int64_t kHalfEra = (1LL << 31) * kNs;
  if (t2 < windowStart || t2 - windowStart >= 2 * kHalfEra || t3 - t2 > kHalfEra ||
      t2 - t3 > kHalfEra + kNs) {
    __builtin_trap();
  }
  (void)NtpOffsetNs(t1, t2, t3, t1 + kNs);
  (void)NtpDelayNs(t1, t2, t3, t1 + kNs);
}

std::uint64_t Take(const std::uint8_t* data, std::size_t offset, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{data[offset + i]} << (8 * i);
  return value;
}

// An exchange over the wire format with a symmetric path: the client's clock t1 anywhere
// from 1900 to 2150, the server's receive time anywhere in the window the client reads
// servers in, path delay and server processing time up to a second each (the transmit
// time may pass the window's end). The first 24 bytes choose them (little-endian: t1
// since 1900 in ns, the receive time since the window's start in ns, delay and
// processing time in ns).
void CheckOffsetAcrossEras(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return;
  constexpr std::int64_t k1900 = -2208988800LL * kNs;
  constexpr std::uint64_t kClientRange = 7889400000ULL * kNs;  // 250 years
  constexpr std::uint64_t kWindowRange = (1ULL << 32) * kNs;
  const std::int64_t t1 = k1900 + static_cast<std::int64_t>(Take(data, 0, 8) % kClientRange);
  const std::int64_t received = ServerWindowStartUnixSeconds() * kNs +
                                static_cast<std::int64_t>(Take(data, 8, 8) % kWindowRange);
  const auto delay = static_cast<std::int64_t>(Take(data, 16, 4) % kNs);
  const auto processing = static_cast<std::int64_t>(Take(data, 20, 4) % kNs);
  // The server's clock minus the client's: the client reads t1 + delay at that moment.
  const std::int64_t difference = received - (t1 + delay);

  // Each clock's reading of the moments of the exchange; the server's goes on the wire.
  const TNtpPacket request = MakeNtpRequest(t1);
  TNtpPacket reply = request;
  reply.LiVnMode = PackLiVnMode(0, 4, 4);
  reply.Stratum = 2;
  WriteNtpTimestamp(NtpFromUnixNs(t1 + difference + delay), reply.ReceiveTimestamp);
  WriteNtpTimestamp(NtpFromUnixNs(t1 + difference + delay + processing), reply.TransmitTimestamp);
  const std::int64_t t4 = t1 + delay + processing + delay;
  if (CheckNtpReply(reply, request, "fuzz.example")) {
    // Only a server time that is exactly the protocol's "no time" may be refused.
    if (ReadNtpTimestamp(reply.ReceiveTimestamp) != 0 &&
        ReadNtpTimestamp(reply.TransmitTimestamp) != 0) {
      __builtin_trap();
    }
    return;
  }
  const ServerTimes times = ReadServerTimes(ReadNtpTimestamp(reply.ReceiveTimestamp),
                                            ReadNtpTimestamp(reply.TransmitTimestamp));
  const std::int64_t t2 = times.receiveNs;
  const std::int64_t t3 = times.transmitNs;
  // The wire keeps a quarter nanosecond, so each moment comes back to the nanosecond and
  // the symmetric path cancels out: offset and delay are exact.
  if (NtpOffsetNs(t1, t2, t3, t4) != difference) __builtin_trap();
  if (NtpDelayNs(t1, t2, t3, t4) != 2 * delay) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckRequestHandling(data, size);
  CheckReply(data, size);
  CheckOffsetAcrossEras(data, size);
  return 0;
}
