#pragma once
// The own NTP server: one thread answering every NTP request on the configured
// address and port with the local clock's time, and recording each request in the
// server log (through ServerLogWriter, so that no reply waits for the disk).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/DateTime.h"
#include "platform/WorkerTask.h"
#include "service/LineLimiter.h"
#include "service/NtpUtils.h"
#include "service/ReferenceId.h"
#include "service/SourceRateLimit.h"
#include "service/SyncRecord.h"

namespace sdr::platform {
class SystemClock;
}

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

struct NtpServerParams {
  std::string bindAddress = "0.0.0.0";
  std::string port = "123";
  int stratum = 3;  // its low byte goes on the wire
  bool useIPv6 = false;
  bool useIPv4 = true;  // off: an IPv6 socket; on: the family follows the bind address
  RateLimitParams rateLimit;
  bool operator==(const NtpServerParams&) const = default;
};

// Where the reply's reference time comes from: the last synchronization (UTC) as the
// status block tells it; false when it cannot be read. The service wires the status
// block reader in; tests may give their own.
using ReferenceTimeSource = std::function<bool(TDateTime& lastSynchronizedUtc)>;

// The own NTP server: at most one server thread, started and stopped by its owner. Start
// and stop only ever try its lock and log through the caller's database object; the
// server thread logs through its own. Going away, it stops the thread and waits for it.
class NtpServer {
 public:
  // Lines a remote or the disk can cause go through lines, which outlives the server.
  // The replies tell what records says of this process's own synchronization; records
  // outlives the server. Every line goes through log, which outlives the server.
  NtpServer(LineLimiter& lines, SyncRecords& records, ServiceLog& log,
            ReferenceTimeSource source = {});
  ~NtpServer();
  NtpServer(const NtpServer&) = delete;
  NtpServer& operator=(const NtpServer&) = delete;

  void SetReferenceTimeSource(ReferenceTimeSource source);
  LineLimiter& Lines() const { return lines_; }
  SyncRecords& Records() const { return records_; }
  ServiceLog& Log() const { return log_; }
  // A start while the server runs changes nothing.
  void Start(const NtpServerParams& params, store::TSdrDataBase& db);
  void Stop(store::TSdrDataBase& db);
  bool Running() const;
  // The stratum a running server announces, from its next reply on (the socket stays).
  void SetStratum(int stratum);
  int Stratum() const;
  // The rate limit a running server applies from its next request on (the table of
  // sources stays).
  void SetRateLimit(const RateLimitParams& params);
  RateLimitParams RateLimit() const;
  // Changes with every SetRateLimit, so the server thread reads the limit only then.
  std::uint64_t RateLimitGeneration() const {
    return rateLimitGeneration_.load(std::memory_order_acquire);
  }
  // The last synchronization the reference time source tells (an earlier run of the
  // service), or 0.
  NtpTimestamp ReadReference() const;

 private:
  LineLimiter& lines_;
  SyncRecords& records_;
  ServiceLog& log_;
  std::mutex operation_;  // start and stop only ever try to take it
  std::atomic<int> stratum_{3};
  mutable std::mutex rateLimitLock_;
  RateLimitParams rateLimit_;
  std::atomic<std::uint64_t> rateLimitGeneration_{0};
  mutable std::mutex sourceLock_;
  ReferenceTimeSource referenceSource_;
  platform::WorkerTask task_;
};

// What the server does with one datagram (its first bytes and its real size): answer it,
// or count it as too short, as a mode it does not answer (only client and
// symmetric-active requests are answered; answering replies could loop between servers)
// or as a version it does not answer (0, which no NTP version sends, and above 4).
enum class RequestVerdict { Answer, TooShort, ModeNotAnswered, VersionNotAnswered };
RequestVerdict ClassifyRequest(std::span<const std::uint8_t> datagram, std::size_t realSize);

// What a reply says about this server, the same for every reply of a moment.
struct ReplyHeader {
  std::uint8_t leap = 0;  // 3: this computer's time is not synchronized; 1, 2: a leap second
  std::uint8_t stratum = 0;
  std::int8_t precision = 0;
  std::uint32_t rootDelay = 0;  // 16.16 seconds, host order
  std::uint32_t rootDispersion = 0;
  NtpTimestamp reference = 0;
  ReferenceId referenceId = kLocalClockReferenceId;
};

// The dispersion that a clock gains per second since its last synchronization (RFC 5905
// PHI, 15 ppm), and the dispersion that means "unknown" (MAXDISP, 16 s).
inline constexpr double kDispersionRate = 15e-6;
inline constexpr double kMaxDispersionSeconds = 16.0;

// The header at nowUnixNs: until this process synchronized (last is empty) LI 3 and stratum
// 16, so standard clients ignore the server, with the reference time an earlier run left
// (fallbackReference, 0 when none) and "LCOL" as reference ID; then the configured stratum
// (its low byte), the upstream's leap second passed on (PassedOnLeap), the last
// synchronization as reference, the upstream's address as reference ID at stratum 2 to 15
// (UpstreamReferenceId), the path to the server's reference as root delay and a root
// dispersion that grows with the time since.
ReplyHeader MakeReplyHeader(int stratum, std::int8_t precision,
                            const std::optional<SyncRecord>& last, std::int64_t nowUnixNs,
                            NtpTimestamp fallbackReference);

// The end of the UTC month of a synchronization, in Unix seconds: a leap second its server
// announced is inserted (23:59:60) or deleted (23:59:59 skipped) right before it.
std::int64_t LeapMomentUnixSeconds(std::int64_t syncUnixNs);
// The leap indicator passed on at nowUnixNs: the upstream's warning (1 insert, 2 delete)
// until the leap moment of that synchronization, 0 from then on.
std::uint8_t PassedOnLeap(const SyncRecord& last, std::int64_t nowUnixNs);
// The event line that says a leap second is passed on.
std::string LeapAnnouncementText(const SyncRecord& last);

// The clock's precision as NTP servers measure theirs: the smallest step between two
// readings of the clock that differ, as a power of two.
std::int8_t MeasureClockPrecision(const platform::SystemClock& clock);

// Builds the reply to one request in place: mode 4 to a client, mode 2 to a symmetric
// active peer. The receive and transmit times are host-order NTP timestamps.
void BuildNtpReply(std::uint8_t (&packet)[48], const ReplyHeader& header, NtpTimestamp receive,
                   NtpTimestamp transmit);

// Turns the request in place into a kiss-of-death RATE (RFC 5905 section 7.4): stratum 0,
// "RATE" as reference ID, LI 3, the request's transmit time as originate so its client
// takes it for an answer, and a poll of at least pollLog2, the interval the client keeps
// to. Standard clients take no time from it and poll less often.
void BuildKissOfDeath(std::uint8_t (&packet)[48], std::int8_t precision, int pollLog2,
                      NtpTimestamp receive);

// The time a request carried, for the server log: its originate timestamp, or its
// transmit timestamp when the originate is 0 (standard clients send only the transmit).
void RequestTime(const std::uint8_t (&request)[48], std::uint32_t (&words)[2]);

}  // namespace sdr::service
