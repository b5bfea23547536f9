#pragma once
// The own NTP server: one thread answering every NTP request on the configured
// address and port with the local clock's time, and recording each request in the
// server log (through ServerLogWriter, so that no reply waits for the disk).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/DateTime.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

struct NtpServerParams {
  std::string bindAddress = "0.0.0.0";
  std::string port = "123";
  int stratum = 3;  // its low byte goes on the wire
  bool useIPv6 = false;
  bool useIPv4 = true;  // off: an IPv6 socket; on: the family follows the bind address
  bool operator==(const NtpServerParams&) const = default;
};

// Where the reply's reference time comes from: the last synchronization (UTC) as the
// status block tells it; false when it cannot be read. The service wires the status
// block reader in; tests may give their own.
using ReferenceTimeSource = std::function<bool(TDateTime& lastSynchronizedUtc)>;
void SetReferenceTimeSource(ReferenceTimeSource source);

// Start and stop log through the caller's database object; the server thread logs
// through its own. A start while the server runs changes nothing.
void StartNtpServer(const NtpServerParams& params, store::TSdrDataBase& db);
void StopNtpServer(store::TSdrDataBase& db);
bool NtpServerRunning();
// The stratum a running server announces, from its next reply on (the socket stays).
void SetNtpServerStratum(int stratum);

// What the server does with one datagram (its first bytes and its real size): answer it,
// or count it as too short or as a mode it does not answer (only client and
// symmetric-active requests are answered; answering replies could loop between servers).
enum class RequestVerdict { Answer, TooShort, ModeNotAnswered };
RequestVerdict ClassifyRequest(std::span<const std::uint8_t> datagram, std::size_t realSize);

// Builds the reply to one request in place. The receive and transmit times are NTP
// words in network order; referenceUtc 0 leaves the reference timestamp 0.
void BuildNtpReply(std::uint8_t (&packet)[48], int stratum, const std::uint32_t (&receive)[2],
                   const std::uint32_t (&reference)[2], const std::uint32_t (&transmit)[2]);

}  // namespace sdr::service
