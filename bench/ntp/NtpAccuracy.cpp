// How exactly the client measures: 100 exchanges with chronyd on loopback through the
// engine's own exchange (measure-only clock: nothing is stepped; each the best of a
// burst), the same number of single exchanges over the same socket layer, and chronyd's
// own one-shot measurement of the same server. chronyd serves this machine's clock, so
// the true offset is zero and every measured offset is error. Then the residual: 50 runs
// each with the simulated clock set off by up to 50 ms, as the first run after a start
// steps it, and what the clock is off from real time afterwards (goal: p50 <= 20 us).
//
//   sdr_ntp_accuracy [exchanges] [runs]

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "net/UdpBlockSocket.h"
#include "platform/SystemClock.h"
#include "service/LogEvent.h"
#include "service/NtpUtils.h"
#include "service/SyncRecord.h"
#include "service/Synchronization.h"
#include "store/SvcSdrDB.h"
#include "support/ChronyPeer.h"

namespace {

// Holds the summary of one sample set; every field stays zero when Describe gets an empty vector.
struct Stats {
  double mean = 0, stddev = 0, min = 0, max = 0, median = 0, p95 = 0, meanAbs = 0;
};

// Takes the vector by value, so sorting it leaves the caller's order intact; an empty input
// returns the all-zero Stats at once.
Stats Describe(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  // For an even count this picks the upper of the two middle values, e.g. index 2 of 4.
  s.median = v[v.size() / 2];
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double sq = 0;
  double abs = 0;
  for (double x : v) {
    sq += (x - s.mean) * (x - s.mean);
    abs += std::fabs(x);
  }
  // Divides by n rather than n - 1, so this is the population deviation of the samples themselves.
  s.stddev = std::sqrt(sq / static_cast<double>(v.size()));
  s.meanAbs = abs / static_cast<double>(v.size());
  std::vector<double> absolute(v.size());
  std::transform(v.begin(), v.end(), absolute.begin(), [](double x) { return std::fabs(x); });
  std::sort(absolute.begin(), absolute.end());
  // The 95th percentile of magnitudes, clamped to the last index: n = 100 gives index 95, n = 10
  // gives index 9, and n = 1 gives index 0.
  s.p95 = absolute[std::min(absolute.size() - 1, absolute.size() * 95 / 100)];
  return s;
}

void Print(const char* name, const std::vector<double>& ms) {
  const Stats s = Describe(ms);
  std::printf(
      "%-36s n=%3zu mean=%+8.4f sd=%7.4f min=%+8.4f median=%+8.4f max=%+8.4f "
      "mean|x|=%7.4f p95|x|=%7.4f  (ms)\n",
      name, ms.size(), s.mean, s.stddev, s.min, s.median, s.max, s.meanAbs, s.p95);
}

// Real time as a double in NTP-era seconds, shifted from the Unix epoch by kNtpToUnixSeconds.
double NowNtpSeconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1e9 + static_cast<double>(sdr::service::kNtpToUnixSeconds);
}

// Both words arrive in network byte order; the fraction counts 2^32 parts of a second, so a
// fraction of 0x80000000 adds 0.5 s.
double TimestampSeconds(std::uint32_t seconds, std::uint32_t fraction) {
  return static_cast<double>(ntohl(seconds)) + static_cast<double>(ntohl(fraction)) / 4294967296.0;
}

// One exchange with full-resolution timestamps over the same socket layer.
bool FineExchange(sdr::net::TUDPBlockSocket& socket, double& offsetMs, double& delayMs) {
  // The same packet buffer is sent and then overwritten by the reply, so the request's fields are
  // gone once the receive succeeds.
  sdr::service::TNtpPacket packet;
  packet.LiVnMode = sdr::service::PackLiVnMode(0, 4, 3);
  const double t1 = NowNtpSeconds();
  const double whole = std::floor(t1);
  // t1 goes into the transmit field split into whole seconds and a 2^32-based fraction, the form
  // TimestampSeconds reads back.
  packet.TransmitTimestamp[0] =
      htonl(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
  packet.TransmitTimestamp[1] = htonl(static_cast<std::uint32_t>((t1 - whole) * 4294967296.0));
  // Any send or receive that is not exactly 48 bytes counts as a failed exchange; the caller then
  // drops that sample rather than recording zero.
  if (socket.SendBuffer(&packet, 48) != 48) return false;
  if (socket.RecvBufferEx(&packet, 48, 5000) != 48) return false;
  const double t4 = NowNtpSeconds();
  const double t2 = TimestampSeconds(packet.ReceiveTimestamp[0], packet.ReceiveTimestamp[1]);
  const double t3 = TimestampSeconds(packet.TransmitTimestamp[0], packet.TransmitTimestamp[1]);
  // Standard NTP offset and delay: with t1 = 0, t2 = 0.0003, t3 = 0.0004 and t4 = 0.0005, the
  // offset is (0.0003 - 0.0001) / 2 = 0.1 ms and the delay is 0.0005 - 0.0001 = 0.4 ms.
  offsetMs = ((t2 - t1) + (t3 - t4)) / 2 * 1000;
  delayMs = ((t4 - t1) - (t3 - t2)) * 1000;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one exchange, 100 by default.
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  // Without chronyd the benchmark reports a skip and exits 0, so a machine lacking it does not
  // count as a failure.
  if (auto missing = sdr::test::ChronyPeer::MissingReason()) {
    std::printf("skipped: %s\n", missing->c_str());
    return 0;
  }
  sdr::test::PrivateDir root("sdr-bench");
  // The environment is set before DataDir and RuntimeDir are asked for and before the engine runs.
  setenv("SUNDREL_ROOT", root.path().c_str(), 1);
  setenv("SUNDREL_CLOCK", "measure-only", 1);
  std::filesystem::create_directories(sdr::paths::DataDir());
  std::filesystem::create_directories(sdr::paths::RuntimeDir());

  sdr::test::ChronyPeer chrony;
  std::string error;
  if (!chrony.Start(error)) {
    std::printf("chronyd did not start: %s\n", error.c_str());
    return 1;
  }
  sdr::store::TSdrDataBase db;
  sdr::service::SyncRecords records;
  sdr::service::ServiceLog serviceLog;

  // The measure-only clock records the corrections; nothing is changed.
  const sdr::service::SyncSettings settings;
  std::vector<double> offsets, delays, fineOffsets, fineDelays, chronyOffsets;
  int failures = 0;
  // A failed synchronization is counted and skipped, so its stale LastOffset is never sampled; any
  // failure makes the exit status 1.
  for (int i = 0; i < exchanges; ++i) {
    if (!sdr::service::SynchronizeWithServer("127.0.0.1", chrony.portText(), settings, records,
                                             serviceLog, db)) {
      ++failures;
      continue;
    }
    // Reads back the values the run left in db, multiplied by 1000 to milliseconds.
    offsets.push_back(db.ReadFloat("LastOffset", 0) * 1000);
    delays.push_back(db.ReadFloat("LastDelay", 0) * 1000);
  }
  sdr::net::TUDPBlockSocket socket;
  socket.Connect("127.0.0.1", chrony.portText());
  for (int i = 0; i < exchanges; ++i) {
    double offset = 0;
    double delay = 0;
    if (FineExchange(socket, offset, delay)) {
      fineOffsets.push_back(offset);
      fineDelays.push_back(delay);
    }
  }
  // A tenth as many one-shots, but at least 5: 100 exchanges give 10, and 30 give 5.
  const int oneShots = std::max(5, exchanges / 10);
  for (int i = 0; i < oneShots; ++i) {
    std::string log;
    if (auto offset = sdr::test::ChronyPeer::OneShotOffset("127.0.0.1", chrony.port(), log)) {
      chronyOffsets.push_back(*offset * 1000);
    }
  }

  std::printf("NTP client accuracy against chronyd on 127.0.0.1:%d (true offset 0)\n",
              chrony.port());
  Print("engine offset (best of a burst)", offsets);
  Print("engine delay (best of a burst)", delays);
  Print("same socket, one exchange, offset", fineOffsets);
  Print("same socket, one exchange, delay", fineDelays);
  Print("chronyd -Q one-shot offset", chronyOffsets);
  const Stats engine = Describe(offsets);
  const Stats reference = Describe(chronyOffsets);
  std::printf("failed exchanges: %d of %d\n", failures, exchanges);
  std::printf("engine mean|offset| %.4f ms, median %+.4f ms\n", engine.meanAbs, engine.median);
  // The ratio is printed only when chronyd's mean is positive; with no one-shot samples Describe
  // returns zeros, and dividing would be by zero.
  if (reference.meanAbs > 0) {
    std::printf("engine mean|offset| / chronyd mean|offset|: %.1f\n",
                engine.meanAbs / reference.meanAbs);
  }

  // The residual after one run, on the simulated clock.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  // The clock is fetched only after the switch to the simulated clock.
  setenv("SUNDREL_CLOCK", "simulated:0", 1);
  sdr::platform::SystemClock& clock = sdr::platform::Clock();
  std::vector<double> steppedUs;
  unsigned seed = 12345;
  // Each call advances the seed; seed % 100001 lies in 0..100000, so the result spans
  // -50000..50000 us, in nanoseconds; e.g. a remainder of 75000 gives +25,000,000 ns.
  const auto offBy = [&seed] {
    seed = seed * 1103515245U + 12345U;
    return (static_cast<std::int64_t>(seed % 100001U) - 50000) * 1000;  // +-50 ms
  };
  // The remaining error is the simulated offset plus any phase the clock model has not yet
  // applied, so a correction still being slewed counts as residual.
  const auto residualNs = [&clock] {
    std::int64_t offsetNs = 0;
    sdr::platform::ReadSimulatedOffsetNs(offsetNs);
    const auto state = clock.ModelState();
    const double pending =
        state ? sdr::platform::ClockModelPendingPhaseNs(
                    *state, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())
              : 0.0;
    return static_cast<double>(offsetNs) + pending;
  };
  for (int i = 0; i < runs; ++i) {
    std::int64_t offsetNs = 0;
    sdr::platform::ReadSimulatedOffsetNs(offsetNs);
    // Stepping by the target minus the current offset leaves the clock exactly at the drawn
    // offset: from +3 ms to a target of -20 ms is a step of -23 ms.
    clock.StepNs(offBy() - offsetNs, error);
    records.Forget();  // the first run after a start steps
    if (sdr::service::SynchronizeWithServer("127.0.0.1", chrony.portText(), settings, records,
                                            serviceLog, db)) {
      // Only successful runs are sampled, converted from ns to us.
      steppedUs.push_back(residualNs() / 1000);
    }
  }
  // Median of the magnitudes, upper middle for an even count; 0 when no run succeeded.
  const auto p50Abs = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    for (double& x : v) x = std::fabs(x);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("residual of the simulated clock after one stepped run: n=%zu p50|x| %.1f us\n",
              steppedUs.size(), p50Abs(steppedUs));
  return failures == 0 ? 0 : 1;
}
