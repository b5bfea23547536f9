// libFuzzer target of the NTP messages: any datagram as a request to the own server, and
// any 48 bytes as the reply to our request. Besides not crashing, the server answers
// exactly the client and symmetric-active requests of at least 48 bytes, and the client
// accepts no reply from a server that says its time is invalid.

#include <cstdint>
#include <cstring>
#include <span>

#include "service/NtpUtils.h"
#include "service/TimeServer.h"

namespace {

using namespace sdr::service;
using sdr::TDateTime;

void CheckRequestHandling(const std::uint8_t* data, std::size_t size) {
  const RequestVerdict verdict = ClassifyRequest(std::span(data, size), size);
  const int mode = size > 0 ? data[0] & 7 : -1;
  const bool request = size >= 48 && (mode == 3 || mode == 1);
  if (request != (verdict == RequestVerdict::Answer)) __builtin_trap();
  if (verdict != RequestVerdict::Answer) return;
  std::uint8_t packet[48];
  std::memcpy(packet, data, 48);
  const std::uint32_t receive[2] = {0x01020304, 0x05060708};
  const std::uint32_t reference[2] = {0, 0};
  const std::uint32_t transmit[2] = {0x11121314, 0x15161718};
  BuildNtpReply(packet, 300, receive, reference, transmit);
  static constexpr std::uint8_t kZero[8] = {};
  const std::uint8_t* originate = std::memcmp(data + 40, kZero, 8) != 0 ? data + 40 : data + 24;
  if (packet[0] != 0x24 || packet[1] != 44 || static_cast<std::int8_t>(packet[3]) != -10 ||
      std::memcmp(packet + 24, originate, 8) != 0 || std::memcmp(packet + 12, "LCOL", 4) != 0) {
    __builtin_trap();
  }
}

void CheckReply(const std::uint8_t* data, std::size_t size) {
  if (size < 48) return;
  TNtpPacket reply;
  std::memcpy(&reply, data, 48);
  TNtpPacket request = MakeNtpRequest(46000.5);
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
  const TDateTime t2 = NtpToDateTime(reply.ReceiveTimestamp[0], reply.ReceiveTimestamp[1]);
  const TDateTime t3 = NtpToDateTime(reply.TransmitTimestamp[0], reply.TransmitTimestamp[1]);
  const double offset = NtpOffset(46000.5, t2, t3, 46000.5 + 1.0 / 86400);
  // Every accepted reply gives a correction the clock can be stepped by.
  if (!CorrectionMs(offset)) __builtin_trap();
  (void)NtpDelay(46000.5, t2, t3, 46000.5 + 1.0 / 86400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckRequestHandling(data, size);
  CheckReply(data, size);
  return 0;
}
