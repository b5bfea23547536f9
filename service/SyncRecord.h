#pragma once
// What this process knows of its own clock: the last synchronization since it started.
// The synchronization run writes it right after a step, before anything goes to the
// database, so the own server and the status see a synchronization that a full disk
// could not record. Safe from any thread. Its owner (the service loop, the console)
// passes it to the runs that write it and the server that reads it.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/DateTime.h"
#include "service/FrequencyLearner.h"

namespace sdr::service {

// A numeric IP address as the socket knew it.
struct IpAddress {
  int family = 0;                        // AF_INET or AF_INET6; 0: not known
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
};

struct SyncRecord {
  std::int64_t unixNs = 0;  // the clock right after the correction
  TDateTime utc = 0;        // the same moment as a UTC date-time
  std::string server;
  double offsetSeconds = 0;
  double delaySeconds = 0;
  // The server's own distance to its reference, as its reply gave it.
  double rootDelaySeconds = 0;
  double rootDispersionSeconds = 0;
  int stratum = 0;
  // The leap indicator of the server's reply: 1 a second inserted, 2 one deleted at the
  // end of the month.
  std::uint8_t leap = 0;
  // The address the exchange went to: the own server names it as its reference.
  IpAddress serverAddress;
  // Slewed through the kernel's loop rather than stepped.
  bool slewed = false;
};

class SyncRecords {
 public:
  void Record(const SyncRecord& record);
  // Nothing before the first synchronization (or since the last Forget).
  std::optional<SyncRecord> Last() const;
  // Changes with every record: a reader that polls keeps its copy while it is the same.
  std::uint64_t Generation() const { return generation_.load(); }
  // What an earlier run knew no longer counts (the frequency learned stays in the kernel,
  // the time since the last correction no longer counts).
  void Forget();
  // What the corrections so far taught about the clock's frequency.
  FrequencyLearner& Frequency() { return frequency_; }

 private:
  mutable std::mutex lock_;
  std::optional<SyncRecord> record_;
  std::atomic<std::uint64_t> generation_{0};
  FrequencyLearner frequency_;
};

}  // namespace sdr::service
