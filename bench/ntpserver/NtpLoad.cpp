// A bounded NTP load generator: several sockets, each keeping a window of requests
// outstanding, for a fixed time. Prints answered requests per second, requests lost,
// the client-side round trip (median, 99th percentile) and the server's own
// receive-to-transmit time from the replies' timestamps, and the clock offset the clients
// measure (median and 99th percentile of its size; the server's clock against this one),
// also by one ordinary client beside the load (a request every 20 ms), whose round trips
// are what a client of a loaded server waits.
//
//   sdr_ntp_load PORT SECONDS [SOCKETS] [WINDOW] [RATE] [JUNK]
// RATE caps the requests sent per second (0: as fast as the window allows). JUNK 1 sends
// one junk datagram with every valid request, from other sockets, taking turns: an empty
// one, a short one, a server's reply (mode 4), a control message, and (as root) one whose
// source port is 0, so that the answer cannot be sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::uint32_t Word(const unsigned char* at) {
  std::uint32_t w = 0;
  std::memcpy(&w, at, 4);
  return ntohl(w);
}

double Ntp(const unsigned char* at) {
  return Word(at) + Word(at + 4) / 4294967296.0;
}

constexpr double kNtpToUnix = 2208988800.0;

// Junk from sockets of its own. Without the right for a raw socket the datagrams with a
// bad source are left out (and said so).
class Junk {
 public:
  explicit Junk(const sockaddr_in& target) : target_(target) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    connect(udp_, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    raw_ = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_RAW);
  }
  bool badSource() const { return raw_ >= 0; }
  std::uint64_t sent() const { return sent_; }

  // The datagrams of one turn leave the UDP socket in one sendmmsg, so that the junk
  // costs the generator about what the valid requests cost it.
  void Send(int count) {
    constexpr int kMax = 64;
    std::array<std::array<unsigned char, 48>, kMax> packets{};
    std::array<iovec, kMax> vectors{};
    std::array<mmsghdr, kMax> messages{};
    while (count > 0) {
      int queued = 0;
      const int n = std::min(count, kMax);
      for (int i = 0; i < n; ++i) {
        std::array<unsigned char, 48>& packet = packets[static_cast<std::size_t>(queued)];
        packet = {};
        std::size_t size = 48;
        switch (turn_++ % (raw_ >= 0 ? 5 : 4)) {
          case 0:
            size = 0;
            break;
          case 1:
            packet[0] = 0x23;
            size = 20;
            break;
          case 2:
            packet[0] = 0x24;  // a reply, as another server would send
            packet[47] = 1;
            break;
          case 3:
            packet[0] = 0x26;  // a control message
            break;
          default:
            if (SendFromPortZero() >= 0) ++sent_;
            continue;
        }
        vectors[static_cast<std::size_t>(queued)] = {packet.data(), size};
        messages[static_cast<std::size_t>(queued)] = {};
        messages[static_cast<std::size_t>(queued)].msg_hdr.msg_iov =
            &vectors[static_cast<std::size_t>(queued)];
        messages[static_cast<std::size_t>(queued)].msg_hdr.msg_iovlen = 1;
        ++queued;
      }
      if (queued > 0) {
        const int sent = sendmmsg(udp_, messages.data(), static_cast<unsigned>(queued), 0);
        if (sent > 0) sent_ += static_cast<std::uint64_t>(sent);
      }
      count -= n;
    }
  }

 private:
  ssize_t SendFromPortZero() {
    struct {
      iphdr ip;
      udphdr udp;
      unsigned char ntp[48];
    } datagram{};
    datagram.ip.version = 4;
    datagram.ip.ihl = 5;
    datagram.ip.ttl = 64;
    datagram.ip.protocol = IPPROTO_UDP;
    datagram.ip.tot_len = htons(sizeof datagram);
    datagram.ip.saddr = htonl(INADDR_LOOPBACK);
    datagram.ip.daddr = target_.sin_addr.s_addr;
    datagram.udp.source = 0;
    datagram.udp.dest = target_.sin_port;
    datagram.udp.len = htons(sizeof datagram.udp + sizeof datagram.ntp);
    datagram.ntp[0] = 0x23;
    datagram.ntp[47] = 1;
    return sendto(raw_, &datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&target_),
                  sizeof target_);
  }

  sockaddr_in target_;
  int udp_ = -1;
  int raw_ = -1;
  std::uint64_t turn_ = 0;
  std::uint64_t sent_ = 0;
};

struct Flow {
  int fd = -1;
  std::uint64_t lastReplyNs = 0;
  int outstanding = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SECONDS [SOCKETS] [WINDOW] [RATE]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int socketCount = argc > 3 ? std::atoi(argv[3]) : 8;
  const int window = argc > 4 ? std::atoi(argv[4]) : 32;
  const double rate = argc > 5 ? std::atof(argv[5]) : 0.0;
  const bool withJunk = argc > 6 && std::atoi(argv[6]) != 0;
  std::uint64_t sentTotal = 0;
  constexpr int kBatch = 64;
  constexpr std::uint64_t kLostAfterNs = 200'000'000;  // a request unanswered this long is lost

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Junk junk(target);
  // Steady and real clock side by side, for the offsets the clients measure.
  const double realMinusSteady =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()) /
          1e9 -
      static_cast<double>(NowNs()) / 1e9;

  // A probe: one ordinary client beside the load, one request every 20 ms, measuring the
  // offset as a client that is not itself saturated sees it.
  std::vector<double> probeOffsetsUs;
  std::vector<double> probeRoundTripsUs;
  std::uint64_t probesLost = 0;
  std::atomic<bool> probing{true};
  std::thread probe([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    while (probing) {
      std::array<unsigned char, 48> packet{};
      packet[0] = 0x23;
      const std::uint64_t t1Ns = NowNs();
      std::memcpy(&packet[40], &t1Ns, 8);
      send(fd, packet.data(), packet.size(), 0);
      // A late reply to an earlier probe is read past; a probe unanswered within a second
      // counts with that second, so losses show in the round trips.
      bool answered = false;
      const std::uint64_t giveUpNs = t1Ns + 1'000'000'000;
      while (!answered) {
        const std::uint64_t nowNs = NowNs();
        if (nowNs >= giveUpNs) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((giveUpNs - nowNs) / 1'000'000) + 1) != 1) continue;
        if (recv(fd, packet.data(), packet.size(), 0) != 48) continue;
        const std::uint64_t t4Ns = NowNs();
        std::uint64_t echoed = 0;
        std::memcpy(&echoed, &packet[24], 8);
        if (echoed != t1Ns) continue;
        answered = true;
        const double t1 = static_cast<double>(t1Ns) / 1e9 + realMinusSteady;
        const double t4 = static_cast<double>(t4Ns) / 1e9 + realMinusSteady;
        const double t2 = Ntp(&packet[32]) - kNtpToUnix;
        const double t3 = Ntp(&packet[40]) - kNtpToUnix;
        probeOffsetsUs.push_back(std::fabs(((t2 - t1) + (t3 - t4)) / 2) * 1e6);
        probeRoundTripsUs.push_back(static_cast<double>(t4Ns - t1Ns) / 1e3);
      }
      if (!answered) {
        probeRoundTripsUs.push_back(1e6);
        ++probesLost;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
  });

  std::vector<Flow> flows(static_cast<std::size_t>(socketCount));
  std::vector<pollfd> polls;
  for (Flow& flow : flows) {
    flow.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int big = 4 << 20;
    setsockopt(flow.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (connect(flow.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      std::perror("connect");
      return 1;
    }
    polls.push_back({flow.fd, POLLIN, 0});
  }

  // Each request carries its send time (steady clock, ns) in the transmit field, which a
  // standard server copies into the reply's originate field.
  auto sendRequests = [&](Flow& flow, int count) {
    // A flow that had nothing outstanding (at a capped rate the other flows may have
    // taken the room for a while) waits for its replies from now on, not from its last one.
    if (flow.outstanding == 0) flow.lastReplyNs = NowNs();
    std::array<std::array<unsigned char, 48>, kBatch> packets{};
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    while (count > 0) {
      const int n = std::min(count, kBatch);
      const std::uint64_t now = NowNs();
      for (int i = 0; i < n; ++i) {
        packets[i] = {};
        packets[i][0] = 0x23;
        std::memcpy(&packets[i][40], &now, 8);
        vectors[i] = {packets[i].data(), 48};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(flow.fd, messages.data(), static_cast<unsigned>(n), 0);
      if (sent <= 0) return;
      if (withJunk) junk.Send(sent);
      flow.outstanding += sent;
      count -= sent;
    }
  };

  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
  std::vector<std::uint32_t> roundTripsUs;
  std::vector<double> serverUs;
  std::vector<double> offsetsUs;
  offsetsUs.reserve(1 << 20);
  roundTripsUs.reserve(1 << 20);
  serverUs.reserve(1 << 20);

  const std::uint64_t start = NowNs();
  const std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
  for (Flow& flow : flows) {
    flow.lastReplyNs = start;
    sendRequests(flow, window);
  }
  std::array<std::array<unsigned char, 64>, kBatch> replies{};
  std::array<iovec, kBatch> vectors{};
  std::array<mmsghdr, kBatch> messages{};
  while (NowNs() < end) {
    poll(polls.data(), polls.size(), 10);
    const std::uint64_t now = NowNs();
    for (std::size_t f = 0; f < flows.size(); ++f) {
      Flow& flow = flows[f];
      if (polls[f].revents & POLLIN) {
        for (int i = 0; i < kBatch; ++i) {
          vectors[i] = {replies[i].data(), replies[i].size()};
          messages[i] = {};
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(flow.fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        const std::uint64_t at = NowNs();
        for (int i = 0; i < n; ++i) {
          std::uint64_t sentNs = 0;
          std::memcpy(&sentNs, &replies[i][24], 8);
          if (sentNs >= start && sentNs <= at && (answered & 15) == 0) {
            roundTripsUs.push_back(static_cast<std::uint32_t>((at - sentNs) / 1000));
            serverUs.push_back((Ntp(&replies[i][40]) - Ntp(&replies[i][32])) * 1e6);
            const double t1 = static_cast<double>(sentNs) / 1e9 + realMinusSteady;
            const double t4 = static_cast<double>(at) / 1e9 + realMinusSteady;
            const double t2 = Ntp(&replies[i][32]) - kNtpToUnix;
            const double t3 = Ntp(&replies[i][40]) - kNtpToUnix;
            offsetsUs.push_back(std::fabs(((t2 - t1) + (t3 - t4)) / 2) * 1e6);
          }
        }
        if (n > 0) {
          answered += static_cast<std::uint64_t>(n);
          // Late replies to requests already counted as lost do not open the window wider.
          flow.outstanding = std::max(0, flow.outstanding - n);
          flow.lastReplyNs = at;
        }
      }
      if (flow.outstanding > 0 && now > flow.lastReplyNs + kLostAfterNs) {
        lost += static_cast<std::uint64_t>(flow.outstanding);
        flow.outstanding = 0;
        flow.lastReplyNs = now;
      }
      int room = window - flow.outstanding;
      if (rate > 0) {
        const double allowed =
            rate * static_cast<double>(now - start) / 1e9 - static_cast<double>(sentTotal);
        room = std::min(room, static_cast<int>(std::max(0.0, allowed)));
      }
      if (room > 0) {
        const int before = flow.outstanding;
        sendRequests(flow, room);
        sentTotal += static_cast<std::uint64_t>(flow.outstanding - before);
      }
    }
  }
  const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
  probing = false;
  probe.join();
  std::sort(probeOffsetsUs.begin(), probeOffsetsUs.end());
  std::sort(probeRoundTripsUs.begin(), probeRoundTripsUs.end());
  std::sort(roundTripsUs.begin(), roundTripsUs.end());
  std::sort(serverUs.begin(), serverUs.end());
  std::sort(offsetsUs.begin(), offsetsUs.end());
  auto pct = [](const auto& v, double p) {
    return v.empty() ? 0.0 : static_cast<double>(v[static_cast<std::size_t>(p * (v.size() - 1))]);
  };
  std::printf(
      "answered_per_s=%.0f answered=%llu lost=%llu rtt_us_p50=%.0f rtt_us_p99=%.0f "
      "server_us_p50=%.0f server_us_p99=%.0f offset_us_p50=%.0f offset_us_p99=%.0f "
      "probe_offset_us_p50=%.0f probe_offset_us_p99=%.0f probe_rtt_us_p50=%.0f "
      "probe_rtt_us_p99=%.0f probes=%zu probes_lost=%llu junk_sent=%llu "
      "bad_source=%s\n",
      static_cast<double>(answered) / elapsed, static_cast<unsigned long long>(answered),
      static_cast<unsigned long long>(lost), pct(roundTripsUs, 0.5), pct(roundTripsUs, 0.99),
      pct(serverUs, 0.5), pct(serverUs, 0.99), pct(offsetsUs, 0.5), pct(offsetsUs, 0.99),
      pct(probeOffsetsUs, 0.5), pct(probeOffsetsUs, 0.99), pct(probeRoundTripsUs, 0.5),
      pct(probeRoundTripsUs, 0.99), probeRoundTripsUs.size(),
      static_cast<unsigned long long>(probesLost), static_cast<unsigned long long>(junk.sent()),
      withJunk ? (junk.badSource() ? "yes" : "no (needs root)") : "-");
  return 0;
}
