/*
 * Decides for each request whether the own server answers. SetParams derives the period, the
 * tolerance and the kiss spacing. Check hashes the address with a per-instance random key into a
 * bucket of kWays entries, each holding one source's GCRA due time. Over the limit, one random
 * request in 2^leak may pass the global RecordBudget as a leak or a kiss-of-death. RecordBudget is
 * the same GCRA without sources.
 */
#include "service/SourceRateLimit.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace sdr::service {
namespace {

// The kiss-of-death clock: 2^24 ns (about 17 ms) a tick, 32 bits of them (2.3 years).
constexpr int kTickShift = 24;

// Called only with 13 to 32 bits, so both shifts stay below 64.
std::uint64_t RotateLeft(std::uint64_t value, int bits) {
  return value << bits | value >> (64 - bits);
}

// SipHash-1-3 of three 64-bit words: a keyed function a sender of spoofed addresses
// cannot compute, so it cannot pick addresses that land in one bucket.
std::uint64_t SipHash(const std::array<std::uint64_t, 2>& key, std::uint64_t a, std::uint64_t b,
                      std::uint64_t c) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key[1] ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key[1] ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  };
  // The last word carries the input length, 24 bytes, in its top byte.
  for (const std::uint64_t word : {a, b, c, std::uint64_t{24} << 56}) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::array<std::uint64_t, 2> RandomKey() {
  std::array<std::uint64_t, 2> key{};
  if (getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    std::random_device device;
    for (std::uint64_t& word : key) word = static_cast<std::uint64_t>(device()) << 32 | device();
  }
  return key;
}

}  // namespace

std::string RateLimitText(const RateLimitParams& params) {
  if (!params.enabled) return "off";
  char seconds[32];
  // interval is log2 seconds: 3 prints 8, -2 prints 0.25.
  std::snprintf(seconds, sizeof seconds, "%g", std::ldexp(1.0, params.interval));
  return "interval " + std::to_string(params.interval) + " (" + seconds + " s), burst " +
         std::to_string(params.burst) + ", leak " + std::to_string(params.leak);
}

SourceRateLimiter::SourceRateLimiter(const RateLimitParams& params) : key_(RandomKey()) {
  SetParams(params);
}

void SourceRateLimiter::SetParams(const RateLimitParams& params) {
  // Entries kept in the old bucket sizes would say nothing true about the new ones: every
  // source starts again with its whole burst.
  if (params.interval != params_.interval || params.burst != params_.burst) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  params_ = params;
  // Ranges: interval -19..12 (about 1.9 µs to 4096 s), burst 1..255, leak 1..8.
  params_.interval = std::clamp(params_.interval, -19, 12);
  params_.burst = std::clamp(params_.burst, 1, 255);
  params_.leak = std::clamp(params_.leak, 1, 8);
  // Example: interval 3 and burst 8 give periodNs_ 8e9 and toleranceNs_ 7 × 8e9, so eight requests
  // are answered back to back, then one every 8 s.
  periodNs_ = static_cast<std::int64_t>(std::ldexp(1e9, params_.interval));
  toleranceNs_ = (params_.burst - 1) * periodNs_;
  // Kisses are at least a second apart even for short intervals; 1e9 >> 24 is 59 ticks.
  kissTicks_ =
      static_cast<std::uint32_t>(std::max<std::int64_t>(periodNs_, 1000000000) >> kTickShift);
}

std::uint64_t SourceRateLimiter::Hash(const PeerAddress& source) const {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (source.any.sa_family == AF_INET) {
    std::memcpy(&a, &source.v4.sin_addr, 4);
  } else {
    // The family goes in as the third word, so an IPv4 and an IPv6 address with the same leading
    // bytes hash apart.
    std::memcpy(&a, source.v6.sin6_addr.s6_addr, 8);
    std::memcpy(&b, source.v6.sin6_addr.s6_addr + 8, 8);
  }
  return SipHash(key_, a, b, source.any.sa_family);
}

std::uint64_t SourceRateLimiter::NextRandom() {
  // A counter hashed with the secret key; the 1 in the third word keeps these hashes apart from
  // address hashes.
  return SipHash(key_, ++random_, 0, 1);
}

RateVerdict SourceRateLimiter::Check(const PeerAddress& source, std::int64_t nowNs) {
  if (!params_.enabled) return RateVerdict::Answer;
  if (source.any.sa_family != AF_INET && source.any.sa_family != AF_INET6) {
    return RateVerdict::Answer;
  }
  if (slots_.empty()) slots_.resize(kBuckets * kWays);
  const std::uint64_t hash = Hash(source);
  // The high half is the fingerprint and the low bits pick the bucket; 0 marks a free entry, so a
  // zero fingerprint becomes 1.
  std::uint32_t fingerprint = static_cast<std::uint32_t>(hash >> 32);
  if (fingerprint == 0) fingerprint = 1;
  Slot* const bucket = &slots_[(hash & (kBuckets - 1)) * kWays];
  Slot* slot = nullptr;
  // A new source takes a free entry, else the one nearest to a fresh one (the earliest
  // due: its bucket the fullest). Forgetting it changes least; limited sources stay.
  Slot* victim = bucket;
  for (std::size_t i = 0; i < kWays; ++i) {
    Slot& entry = bucket[i];
    if (entry.fingerprint == fingerprint) {
      slot = &entry;
      break;
    }
    if (victim->fingerprint == 0) continue;
    if (entry.fingerprint == 0 || entry.due < victim->due) victim = &entry;
  }
  if (slot == nullptr) {
    slot = victim;
    *slot = Slot{nowNs, fingerprint, 0};
  }
  // A source whose due is past starts from now. It is answered while its due lies at most
  // toleranceNs_ ahead, and each answer pushes due one period on.
  const std::int64_t due = std::max(slot->due, nowNs);
  if (due - nowNs <= toleranceNs_) {
    slot->due = due + periodNs_;
    return RateVerdict::Answer;
  }
  const std::uint64_t leakMask = (std::uint64_t{1} << params_.leak) - 1;
  // Only when the low leak bits are all zero (leak 2: one in four) does the request go on.
  if ((NextRandom() & leakMask) != 0) return RateVerdict::Drop;
  if (beyondLimit_.Take(1, nowNs) == 0) return RateVerdict::Drop;
  std::uint32_t tick = static_cast<std::uint32_t>(nowNs >> kTickShift);
  if (tick == 0) tick = 1;
  // Unsigned subtraction keeps the comparison right when the 32-bit tick wraps.
  if (slot->lastKissTick != 0 && tick - slot->lastKissTick < kissTicks_) return RateVerdict::Leak;
  slot->lastKissTick = tick;
  return RateVerdict::KissOfDeath;
}

std::size_t SourceRateLimiter::Sources() const {
  return static_cast<std::size_t>(std::count_if(
      slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.fingerprint != 0; }));
}

RecordBudget::RecordBudget(int perSecond, int burst)
    : periodNs_(1000000000 / std::max(1, perSecond)),
      toleranceNs_(static_cast<std::int64_t>(std::max(1, burst) - 1) * periodNs_) {}

// Events are counted one by one against due_; the first that does not fit ends the loop, so the
// result lies in 0..count.
std::size_t RecordBudget::Take(std::size_t count, std::int64_t nowNs) {
  std::size_t taken = 0;
  for (; taken < count; ++taken) {
    const std::int64_t due = std::max(due_, nowNs);
    if (due - nowNs > toleranceNs_) break;
    due_ = due + periodNs_;
  }
  return taken;
}

}  // namespace sdr::service
