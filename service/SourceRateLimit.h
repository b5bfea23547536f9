#pragma once
// How often the own server answers one source, as chronyd's `ratelimit` does: a token
// bucket per source address (interval, burst), a leak that still answers some limited
// requests, and now and then a kiss-of-death RATE. The table of sources has a fixed size;
// a spoofer can neither grow it nor aim at one entry, as the addresses are hashed with a
// key drawn at random for each table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/ServerLogWriter.h"

namespace sdr::service {

struct RateLimitParams {
  bool enabled = true;
  // log2 of the average time in seconds between answered requests of one source.
  int interval = 3;
  // How many requests of one source are answered back to back.
  int burst = 8;
  // log2 of how many limited requests one of which is answered anyway: a spoofer that
  // floods with a victim's address cannot cut the victim off completely.
  int leak = 2;
  bool operator==(const RateLimitParams&) const = default;
};

// "off", or "interval 3 (8 s), burst 8, leak 2" for the event log.
std::string RateLimitText(const RateLimitParams& params);

// What to do with one request.
enum class RateVerdict {
  Answer,       // within its source's limit
  Leak,         // over the limit, answered anyway (one in 2^leak, within a global bound)
  KissOfDeath,  // over the limit, answered with a kiss-of-death RATE instead
  Drop,         // over the limit, not answered
};

// An upper bound on events a second over all sources: perSecond on average, burst at once
// (GCRA). The server log's records and the answers beyond the limit each have one.
class RecordBudget {
 public:
  RecordBudget(int perSecond, int burst);
  // How many of count events fit at nowNs (a monotonic clock); those are taken.
  std::size_t Take(std::size_t count, std::int64_t nowNs);

 private:
  std::int64_t periodNs_;
  std::int64_t toleranceNs_;
  std::int64_t due_ = INT64_MIN;
};

class SourceRateLimiter {
 public:
  // 2^14 buckets of 8 entries, 16 bytes each: 2 MiB for 131,072 sources.
  static constexpr std::size_t kBuckets = std::size_t{1} << 14;
  static constexpr std::size_t kWays = 8;
  // The answers beyond the limit (leaks and kisses), all sources together: a trickle is
  // all a source cut off by a spoofer needs, and a flood from many forged addresses then
  // gets no more than this many replies a second beyond what their limits allow.
  static constexpr int kBeyondLimitPerSecond = 10000;

  explicit SourceRateLimiter(const RateLimitParams& params);
  // The new limits apply from the next request on; a new interval or burst gives every
  // source its whole burst again.
  void SetParams(const RateLimitParams& params);
  const RateLimitParams& Params() const { return params_; }
  // nowNs: a monotonic clock. Requests without a source address are answered.
  RateVerdict Check(const PeerAddress& source, std::int64_t nowNs);
  // How many sources the table holds (for tests and the bench).
  std::size_t Sources() const;

 private:
  struct Slot {
    // When the bucket would be full again if nothing more came (GCRA's theoretical
    // arrival time): past it the source has its whole burst.
    std::int64_t due = 0;
    std::uint32_t fingerprint = 0;   // 0: free
    std::uint32_t lastKissTick = 0;  // kTickShift units of the monotonic clock; 0: never
  };
  std::uint64_t Hash(const PeerAddress& source) const;
  std::uint64_t NextRandom();

  RateLimitParams params_;
  std::int64_t periodNs_ = 0;     // 2^interval seconds
  std::int64_t toleranceNs_ = 0;  // (burst - 1) periods
  std::uint32_t kissTicks_ = 0;   // at most one kiss-of-death per source this often
  std::array<std::uint64_t, 2> key_{};
  std::uint64_t random_ = 0;
  std::vector<Slot> slots_;
  RecordBudget beyondLimit_{kBeyondLimitPerSecond, kBeyondLimitPerSecond};
};

}  // namespace sdr::service
