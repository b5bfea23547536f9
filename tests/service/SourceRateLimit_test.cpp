// The limit per source on a clock of the test's own: bursts, the average rate, the leak,
// the kiss-of-death's pace and the bounded table.
#include "service/SourceRateLimit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdint>
#include <map>

namespace sdr::service {
namespace {

constexpr std::int64_t kSecond = 1000000000;

PeerAddress V4(std::uint32_t address) {
  PeerAddress peer{};
  peer.v4.sin_family = AF_INET;
  peer.v4.sin_addr.s_addr = htonl(address);
  peer.v4.sin_port = htons(123);
  return peer;
}

PeerAddress V6(std::uint64_t low) {
  PeerAddress peer{};
  peer.v6.sin6_family = AF_INET6;
  peer.v6.sin6_addr.s6_addr[0] = 0x20;
  peer.v6.sin6_addr.s6_addr[1] = 0x01;
  for (int i = 0; i < 8; ++i) {
    peer.v6.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  }
  return peer;
}

struct Tally {
  int answer = 0, leak = 0, kiss = 0, drop = 0;
  void Add(RateVerdict verdict) {
    switch (verdict) {
      case RateVerdict::Answer:
        ++answer;
        break;
      case RateVerdict::Leak:
        ++leak;
        break;
      case RateVerdict::KissOfDeath:
        ++kiss;
        break;
      case RateVerdict::Drop:
        ++drop;
        break;
    }
  }
};

// One source sends `count` requests `gapNs` apart, starting at `start`.
Tally Send(SourceRateLimiter& limiter, const PeerAddress& source, int count, std::int64_t gapNs,
           std::int64_t start = kSecond) {
  Tally tally;
  for (int i = 0; i < count; ++i) tally.Add(limiter.Check(source, start + i * gapNs));
  return tally;
}

TEST(SourceRateLimit, AnswersABurstThenOnePerIntervalAndLeaksTheRest) {
  struct Case {
    const char* name;
    RateLimitParams params;
    int count;
    std::int64_t gapNs;
    int answered;  // within the limit, exactly
  };
  const Case cases[] = {
      // chronyd's defaults: 8 at once, then one each 8 s.
      {"5000 at once", {true, 3, 8, 2}, 5000, 0, 8},
      {"one a second for 80 s", {true, 3, 8, 2}, 80, kSecond, 8 + 72 / 8},
      {"one each 8 s keeps within", {true, 3, 8, 2}, 50, 8 * kSecond, 50},
      {"burst 1, interval 0: one a second", {true, 0, 1, 4}, 100, kSecond / 4, 25},
      {"a fine interval (2^-10 s)", {true, -10, 4, 1}, 4000, 0, 4},
      {"limit off", {false, 3, 8, 2}, 5000, 0, 5000},
  };
  for (const Case& c : cases) {
    SourceRateLimiter limiter(c.params);
    const Tally tally = Send(limiter, V4(0xC0000201), c.count, c.gapNs);
    EXPECT_EQ(tally.answer, c.answered) << c.name;
    const int limited = c.count - c.answered;
    // One limited request in 2^leak is answered anyway: within five standard deviations.
    const double p = 1.0 / (1 << c.params.leak);
    const double mean = limited * p;
    const double sd = std::sqrt(limited * p * (1 - p));
    EXPECT_NEAR(tally.leak + tally.kiss, mean, 5 * sd + 1) << c.name;
    EXPECT_EQ(tally.answer + tally.leak + tally.kiss + tally.drop, c.count) << c.name;
  }
}

// A kiss-of-death goes to a limited source at most once an interval (at least a second
// apart); the other answers beyond the limit carry the time.
TEST(SourceRateLimit, KissesOfDeathComeAtMostOnceAnInterval) {
  SourceRateLimiter limiter({true, 3, 8, 1});
  // 100 requests a second for 64 s: 6,400, of which some 3,000 leak.
  const Tally tally = Send(limiter, V4(0x7F000002), 6400, kSecond / 100);
  EXPECT_GE(tally.kiss, 7);
  EXPECT_LE(tally.kiss, 9);
  EXPECT_GT(tally.leak, 2500);

  SourceRateLimiter fine({true, -4, 1, 1});  // every 1/16 s: kisses a second apart
  const Tally second = Send(fine, V4(0x7F000003), 1000, kSecond / 100);
  EXPECT_GE(second.kiss, 9);
  EXPECT_LE(second.kiss, 11);
}

TEST(SourceRateLimit, SourcesAreKeptApartAndTheTableStaysBounded) {
  SourceRateLimiter limiter({true, 3, 8, 8});
  // One flooding source does not limit another, IPv4 or IPv6.
  EXPECT_EQ(Send(limiter, V4(0x0A000001), 1000, 0).answer, 8);
  EXPECT_EQ(Send(limiter, V4(0x0A000002), 8, 0).answer, 8);
  EXPECT_EQ(Send(limiter, V6(1), 1000, 0).answer, 8);
  EXPECT_EQ(Send(limiter, V6(2), 8, 0).answer, 8);
  // A million sources: the table never holds more than its entries.
  for (std::uint32_t i = 0; i < 1000000; ++i) limiter.Check(V4(0x0B000000 + i), kSecond);
  const std::size_t capacity = SourceRateLimiter::kBuckets * SourceRateLimiter::kWays;
  EXPECT_EQ(limiter.Sources(), capacity);
  // Limited sources stay limited while new ones come and go: the entry given up for a new
  // source is the one nearest to a fresh one.
  SourceRateLimiter busy({true, 3, 8, 8});
  std::map<std::uint32_t, int> answers;
  for (std::uint32_t s = 0; s < 65536; ++s) Send(busy, V4(0x0C000000 + s), 8, 0);
  for (std::uint32_t round = 0; round < 4; ++round) {
    for (std::uint32_t s = 0; s < 65536; ++s) {
      answers[s] += Send(busy, V4(0x0C000000 + s), 1, 0, kSecond + round).answer;
    }
  }
  int stillAnswered = 0;
  for (const auto& [source, count] : answers) stillAnswered += count > 0 ? 1 : 0;
  EXPECT_LT(stillAnswered, 65536 / 50) << "65,536 sources fit the table";
}

// However many addresses a spoofer forges, the answers beyond their limits stay within a
// bound for all sources together; each address still gets its burst.
TEST(SourceRateLimit, AnswersBeyondTheLimitHaveOneBoundForAllSources) {
  SourceRateLimiter limiter({true, 3, 8, 1});
  Tally tally;
  // 50,000 sources, 16 requests each within a second: half of the 8 beyond the burst would
  // leak, 200,000.
  constexpr int kSources = 50000;
  for (int round = 0; round < 16; ++round) {
    for (std::uint32_t s = 0; s < kSources; ++s) {
      tally.Add(limiter.Check(V4(0x0D000000 + s), kSecond + round * (kSecond / 16)));
    }
  }
  EXPECT_GE(tally.answer, 8 * kSources);
  EXPECT_LE(tally.answer, 8 * kSources + 16 * kSources / 100) << "few overflow their bucket";
  EXPECT_LE(tally.leak + tally.kiss, 2 * SourceRateLimiter::kBeyondLimitPerSecond);
  EXPECT_GE(tally.leak + tally.kiss, SourceRateLimiter::kBeyondLimitPerSecond);
}

TEST(SourceRateLimit, NewLimitsApplyToTheSourcesAlreadyKnown) {
  SourceRateLimiter limiter({true, 3, 8, 8});
  EXPECT_EQ(Send(limiter, V4(0x0A000001), 20, 0).answer, 8);
  limiter.SetParams({false, 3, 8, 8});
  EXPECT_EQ(Send(limiter, V4(0x0A000001), 20, 0).answer, 20);
  // Limited again when the limit is on again, with the entry it had.
  limiter.SetParams({true, 3, 8, 8});
  EXPECT_EQ(Send(limiter, V4(0x0A000001), 20, 0).answer, 0);
  // A new interval: every source has its whole new burst.
  limiter.SetParams({true, 0, 4, 8});
  EXPECT_EQ(Send(limiter, V4(0x0A000001), 20, 0, 2 * kSecond).answer, 4);
  EXPECT_EQ(Send(limiter, V4(0x0A000001), 20, 0, 3 * kSecond).answer, 1);
}

TEST(RecordBudget, TakesABurstThenTheAverageRate) {
  RecordBudget budget(50, 1000);
  EXPECT_EQ(budget.Take(64, kSecond), 64u);
  std::size_t taken = 64;
  for (int i = 0; i < 100; ++i) taken += budget.Take(64, kSecond);
  EXPECT_EQ(taken, 1000u);
  // Ten seconds later: 500 more.
  taken = 0;
  for (int i = 0; i < 100; ++i) taken += budget.Take(64, 11 * kSecond);
  EXPECT_EQ(taken, 500u);
}

}  // namespace
}  // namespace sdr::service
