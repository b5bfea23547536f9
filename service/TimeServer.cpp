#include "service/TimeServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/SettingsKeys.h"
#include "common/SystemMessage.h"
#include "platform/SystemClock.h"
#include "platform/UniqueFd.h"
#include "platform/WaitAny.h"
#include "platform/WorkerTask.h"
#include "service/LogEvent.h"
#include "service/NtpUtils.h"
#include "service/ServerLogWriter.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

constexpr int kBatch = 64;
constexpr std::size_t kPacketSize = 48;
// Room for requests with extension fields; only the 48-byte header is answered.
constexpr std::size_t kReceiveSize = 1024;
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;
constexpr int kHandOverRetryMs = 20;
// While the rate limit is on, the server log takes at most this many records a second on
// average, and this many at once: about 0.45 MB a minute at most, whatever the number of
// sources. What is answered beyond that is counted.
constexpr int kRecordsPerSecond = 50;
constexpr int kRecordBurst = 1000;

// Opens and binds the server socket; on failure returns none with the error text and code.
platform::UniqueFd BindSocket(const NtpServerParams& params, std::string& errorText,
                              int& errorCode) {
  // The port as the table of keys allows it (1-65535), checked as the window and the
  // command line check it; anything else would bind a random port (0) or a wrapped one.
  const settings::Checked checked =
      settings::CheckValue(settings::keys::OwnNtpServerPort, params.port);
  if (!checked.stored) {
    errorText = checked.error;
    errorCode = EINVAL;
    return {};
  }
  const std::string& port = *checked.stored;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = params.useIPv4 ? AF_UNSPEC : AF_INET6;
  addrinfo* found = nullptr;
  const char* host = params.bindAddress.empty() ? nullptr : params.bindAddress.c_str();
  const int rc = getaddrinfo(host, port.c_str(), &hints, &found);
  if (rc != 0) {
    errorText = gai_strerror(rc);
    errorCode = rc == EAI_SYSTEM ? errno : rc;
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  platform::UniqueFd fd(socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd || bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    errorCode = errno;
    errorText = sdr::SystemMessage(errorCode);
    return {};
  }
  // A deep queue absorbs bursts; the kernel caps it at its own limit.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  // The kernel stamps each datagram as it arrives: the receive time stays true however
  // long a datagram waited in the queue behind others.
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

// What the replies say about this server. The status block is read again at most every
// 100 ms under load instead of for every batch; this process's own synchronization is
// taken as soon as there is a new one.
class HeaderSource {
 public:
  HeaderSource(const NtpServer& server, std::int8_t precision, store::TSdrDataBase& db)
      : server_(server), precision_(precision), db_(db) {}
  ReplyHeader Get(std::int64_t nowUnixNs) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      reference_ = server_.ReadReference();
      next_ = now + std::chrono::milliseconds(100);
    }
    const std::uint64_t generation = server_.Records().Generation();
    if (generation != generation_) {
      last_ = server_.Records().Last();
      generation_ = generation;
      NoteLeap(nowUnixNs);
    }
    // The stratum is read each time: a change is applied to the running server in place.
    return MakeReplyHeader(server_.Stratum(), precision_, last_, nowUnixNs, reference_);
  }

 private:
  // One line per leap second passed on, however many synchronizations repeat it.
  void NoteLeap(std::int64_t nowUnixNs) {
    if (!last_ || PassedOnLeap(*last_, nowUnixNs) == 0) return;
    const std::int64_t moment = LeapMomentUnixSeconds(last_->unixNs);
    if (moment == loggedLeapMoment_ && last_->leap == loggedLeap_) return;
    loggedLeapMoment_ = moment;
    loggedLeap_ = last_->leap;
    server_.Log().Event(LeapAnnouncementText(*last_), db_);
  }

  const NtpServer& server_;
  std::int8_t precision_;
  store::TSdrDataBase& db_;
  std::int64_t loggedLeapMoment_ = 0;
  std::uint8_t loggedLeap_ = 0;
  NtpTimestamp reference_ = 0;
  std::chrono::steady_clock::time_point next_{};
  std::optional<SyncRecord> last_;
  std::uint64_t generation_ = ~std::uint64_t{0};
};

constexpr std::uint8_t kModeSymmetricActive = 1;
constexpr std::uint8_t kModeSymmetricPassive = 2;
constexpr std::uint8_t kModeClient = 3;
constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kUnsynchronizedStratum = 16;

struct ControlBuffer {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
};

// The kernel's receive stamp of a datagram in nanoseconds of real time, or -1.
std::int64_t KernelStampNs(const msghdr& message) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    }
  }
  return -1;
}

bool SourcePortZero(const PeerAddress& peer) {
  if (peer.any.sa_family == AF_INET) return peer.v4.sin_port == 0;
  if (peer.any.sa_family == AF_INET6) return peer.v6.sin6_port == 0;
  return false;
}

std::int64_t MonotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t RealNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}

std::int64_t FloorMs(std::int64_t ns) {
  return ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0);
}

// One look at both clocks: the service's and the real one the kernel stamps with.
struct ClockReading {
  std::int64_t serviceNs = 0;
  std::int64_t serviceMinusRealNs = 0;
  // A real-time moment as the service's clock reads it.
  std::int64_t ServiceNs(std::int64_t realNs) const { return serviceMinusRealNs + realNs; }
  // A kernel stamp as the service's clock reads it; no stamp: the moment of this look.
  std::int64_t StampNs(std::int64_t stampNs) const {
    return stampNs < 0 ? serviceNs : ServiceNs(stampNs);
  }
};

ClockReading ReadClocks(const platform::SystemClock& clock) {
  // The service's reading between two real ones: their distance is known to within
  // half the time the three reads took.
  ClockReading reading;
  const std::int64_t before = RealNowNs();
  reading.serviceNs = clock.NowUnixNs();
  const std::int64_t after = RealNowNs();
  reading.serviceMinusRealNs = reading.serviceNs - (before + (after - before) / 2);
  return reading;
}

// The incidents of one batch, handed to the log writer in one go.
class IncidentBatch {
 public:
  void Add(Incident kind, std::int64_t value, const PeerAddress* source = nullptr) {
    Tally& tally = tallies_[static_cast<std::size_t>(kind)];
    if (tally.count++ == 0) {
      tally.first = value;
      if (source != nullptr) tally.source = *source;
    }
  }
  void HandTo(ServerLogWriter& writer) {
    for (std::size_t kind = 0; kind < kIncidentKinds; ++kind) {
      const Tally& tally = tallies_[kind];
      if (tally.count > 0) {
        writer.Note(static_cast<Incident>(kind), tally.first, tally.count, tally.source);
      }
    }
  }

 private:
  struct Tally {
    std::uint64_t count = 0;
    std::int64_t first = 0;
    PeerAddress source{};
  };
  Tally tallies_[kIncidentKinds];
};

class NtpServerLoop {
 public:
  NtpServerLoop(const NtpServer& server, const NtpServerParams& params, const platform::Event& stop)
      : server_(server),
        params_(params),
        stop_(stop),
        precision_(MeasureClockPrecision(platform::Clock())) {}

  int Run() {
    store::TSdrDataBase db;
    server_.Log().Event("NTP server running", db);
    std::string errorText;
    int errorCode = 0;
    // Owned here, so the port is free again on every way out, also when the log
    // writer cannot be set up.
    const platform::UniqueFd socket = BindSocket(params_, errorText, errorCode);
    if (!socket) {
      server_.Log().Event("NTP server Bind: " + errorText + " [" + std::to_string(errorCode) + "]",
                          db);
      server_.Log().Event("NTP server stopped", db);
      return 0;
    }
    // The highest ordinary priority: replies go out promptly, yet a flood cannot starve
    // the rest of the machine as a real-time thread could.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) != 0) {
      server_.Log().Event(std::string("NTP server SetThreadPriority: ") + sdr::SystemMessage(errno),
                          db);
    }
    try {
      ServerLogWriter writer(server_.Lines(), server_.Log());
      Serve(socket.get(), writer, db);
      writer.Stop();
    } catch (const std::exception& error) {
      server_.Log().Event(std::string("NTP server: ") + error.what(), db);
    }
    server_.Log().Event("NTP server stopped", db);
    return 0;
  }

 private:
  void Serve(int fd, ServerLogWriter& writer, store::TSdrDataBase& db) {
    std::array<std::array<std::uint8_t, kReceiveSize>, kBatch> buffers{};
    std::array<PeerAddress, kBatch> peers{};
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    std::array<ControlBuffer, kBatch> controls{};
    std::array<mmsghdr, kBatch> replies{};
    std::array<iovec, kBatch> replyVectors{};
    std::array<ServedRequest, kBatch> served{};
    // The stop event comes first, so that a flood cannot keep a stop waiting.
    const int fds[] = {stop_.fd(), fd};
    platform::SystemClock& clock = platform::Clock();
    HeaderSource headers(server_, precision_, db);
    std::uint64_t rateGeneration = server_.RateLimitGeneration();
    SourceRateLimiter limiter(server_.RateLimit());
    RecordBudget budget(kRecordsPerSecond, kRecordBurst);
    std::array<bool, kBatch> recordIt{};
    bool wait = true;
    unsigned busyBatches = 0;
    for (;;) {
      // Wait only when the queue was empty; under load the next batch is read at once and
      // the stop event is looked at every few batches.
      if (wait) {
        // Records still staged with this thread are handed to the writer soon after the
        // traffic stops, not only with the next request.
        const int ready = platform::WaitAny(fds, writer.Staged() ? kHandOverRetryMs : -1);
        if (ready == 0) return;
        if (ready == platform::kWaitTimeout) {
          writer.HandOver();
          continue;
        }
        if (ready != 1) {
          writer.Note(Incident::ReceiveError, errno);
          continue;
        }
      } else if (++busyBatches % 16 == 0 && stop_.IsSet()) {
        return;
      }
      for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers[i].data(), kReceiveSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &peers[i];
        messages[i].msg_hdr.msg_namelen = sizeof(PeerAddress);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].bytes;
        messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
      }
      // MSG_TRUNC: each length is the datagram's real size, also beyond the buffer.
      const int count = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      wait = count <= 0;
      if (count <= 0) {
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          writer.Note(Incident::ReceiveError, errno);
        }
        continue;
      }
      // The kernel stamps in real time; the service's clock may differ from it (the
      // simulated clock of tests and demos). Datagrams without a stamp take this moment.
      const ClockReading now = ReadClocks(clock);
      const ReplyHeader header = headers.Get(now.serviceNs);
      // The limit counts in real time, whatever the service's clock says.
      const std::int64_t monotonicNs = MonotonicNowNs();
      if (const std::uint64_t g = server_.RateLimitGeneration(); g != rateGeneration) {
        rateGeneration = g;
        limiter.SetParams(server_.RateLimit());
      }
      const bool limited = limiter.Params().enabled;
      IncidentBatch incidents;
      int answers = 0;
      for (int i = 0; i < count; ++i) {
        const std::size_t size = messages[i].msg_len;
        const std::size_t held = std::min(size, kReceiveSize);
        const RequestVerdict verdict = ClassifyRequest(std::span(buffers[i].data(), held), size);
        if (verdict == RequestVerdict::TooShort) {
          incidents.Add(Incident::ShortDatagram, static_cast<std::int64_t>(size));
          continue;
        }
        std::uint8_t(&packet)[48] = *reinterpret_cast<std::uint8_t(*)[48]>(buffers[i].data());
        const std::uint8_t mode = static_cast<std::uint8_t>(packet[0] & 7);
        if (verdict == RequestVerdict::ModeNotAnswered) {
          incidents.Add(Incident::ModeNotAnswered, mode);
          continue;
        }
        if (verdict == RequestVerdict::VersionNotAnswered) {
          incidents.Add(Incident::VersionNotAnswered, packet[0] >> 3 & 7);
          continue;
        }
        if (SourcePortZero(peers[i])) {
          // No reply can reach port 0: skip the send the kernel would refuse anyway, and
          // note it as that refusal.
          incidents.Add(Incident::SendError, EINVAL);
          continue;
        }
        const RateVerdict rate = limiter.Check(peers[i], monotonicNs);
        if (rate == RateVerdict::Drop) {
          incidents.Add(Incident::RateLimited, 0, &peers[i]);
          continue;
        }
        const NtpTimestamp receive = NtpFromUnixNs(now.StampNs(KernelStampNs(messages[i].msg_hdr)));
        ServedRequest& record = served[answers];
        record.peer = peers[i];
        record.mode = mode;
        RequestTime(packet, record.originate);
        record.size = size > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                                 : static_cast<std::int32_t>(size);
        // Answers beyond the limit are counted, not recorded.
        recordIt[answers] = rate == RateVerdict::Answer;
        if (rate == RateVerdict::KissOfDeath) {
          incidents.Add(Incident::RateKissOfDeath, 0, &peers[i]);
          BuildKissOfDeath(packet, precision_, limiter.Params().interval, receive);
        } else {
          if (rate == RateVerdict::Leak) incidents.Add(Incident::RateLeaked, 0, &peers[i]);
          BuildNtpReply(packet, header, receive, 0);
        }
        replyVectors[answers] = {buffers[i].data(), kPacketSize};
        replies[answers] = {};
        replies[answers].msg_hdr.msg_name = &peers[i];
        replies[answers].msg_hdr.msg_namelen = messages[i].msg_hdr.msg_namelen;
        replies[answers].msg_hdr.msg_iov = &replyVectors[answers];
        replies[answers].msg_hdr.msg_iovlen = 1;
        ++answers;
      }
      incidents.HandTo(writer);
      if (answers == 0) continue;
      // The transmit time is taken last, right before sending, so both timestamps
      // bracket all the work done for the requests.
      std::uint32_t transmit[2];
      WriteNtpTimestamp(NtpFromUnixNs(now.ServiceNs(RealNowNs())), transmit);
      for (int i = 0; i < answers; ++i) {
        std::memcpy(static_cast<std::uint8_t*>(replyVectors[i].iov_base) + 40, transmit, 8);
      }
      std::array<bool, kBatch> failed{};
      Send(fd, replies.data(), answers, failed, writer);
      // Replies first; the records go to the log writer afterwards. A request whose reply
      // could not be sent (a source port 0, a broadcast source) is only counted.
      std::size_t recorded = 0;
      for (int i = 0; i < answers; ++i) {
        if (!failed[i] && recordIt[i]) served[recorded++] = served[i];
      }
      if (limited) {
        const std::size_t fit = budget.Take(recorded, monotonicNs);
        writer.CountNotRecorded(recorded - fit);
        recorded = fit;
      }
      writer.Push(std::span(served.data(), recorded), DateTimeFromUnixMs(FloorMs(now.serviceNs)));
    }
  }

  static void Send(int fd, mmsghdr* replies, int count, std::array<bool, kBatch>& failed,
                   ServerLogWriter& writer) {
    IncidentBatch incidents;
    int sent = 0;
    while (sent < count) {
      const int n = sendmmsg(fd, replies + sent, static_cast<unsigned>(count - sent), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        incidents.Add(Incident::SendError, errno);
        failed[static_cast<std::size_t>(sent)] = true;
        ++sent;  // skip the datagram that failed and go on with the rest
        continue;
      }
      for (int i = sent; i < sent + n; ++i) {
        if (replies[i].msg_len != kPacketSize)
          incidents.Add(Incident::SendShort, replies[i].msg_len);
      }
      sent += n;
    }
    incidents.HandTo(writer);
  }

  const NtpServer& server_;
  NtpServerParams params_;
  const platform::Event& stop_;
  std::int8_t precision_;
};

}  // namespace

RequestVerdict ClassifyRequest(std::span<const std::uint8_t> datagram, std::size_t realSize) {
  if (realSize < kPacketSize || datagram.size() < kPacketSize) return RequestVerdict::TooShort;
  const std::uint8_t mode = static_cast<std::uint8_t>(datagram[0] & 7);
  // Only requests: answering a reply (mode 4) could start an endless exchange with
  // another server, or with this one through a forged source.
  if (mode != kModeClient && mode != kModeSymmetricActive) return RequestVerdict::ModeNotAnswered;
  const std::uint8_t version = static_cast<std::uint8_t>(datagram[0] >> 3 & 7);
  if (version == 0 || version > 4) return RequestVerdict::VersionNotAnswered;
  return RequestVerdict::Answer;
}

ReplyHeader MakeReplyHeader(int stratum, std::int8_t precision,
                            const std::optional<SyncRecord>& last, std::int64_t nowUnixNs,
                            NtpTimestamp fallbackReference) {
  ReplyHeader header;
  header.precision = precision;
  if (!last) {
    header.leap = 3;
    header.stratum = kUnsynchronizedStratum;
    header.rootDispersion = NtpShortFromSeconds(kMaxDispersionSeconds);
    header.reference = fallbackReference;
    return header;
  }
  header.stratum = static_cast<std::uint8_t>(stratum & 0xFF);
  header.leap = PassedOnLeap(*last, nowUnixNs);
  header.reference = NtpFromUnixNs(last->unixNs);
  // At stratum 1 the ID names a kind of clock; "LCOL" stays.
  if (header.stratum >= 2 && header.stratum <= kMaxUsableStratum) {
    header.referenceId = UpstreamReferenceId(last->serverAddress);
  }
  // The round trip to the server's reference: its own root delay and ours to it.
  header.rootDelay =
      NtpShortFromSeconds(last->rootDelaySeconds + std::max(0.0, last->delaySeconds));
  // The server's error bound at that time, this clock's reading error and what the clock
  // can have drifted since.
  const double age = std::max<double>(0, static_cast<double>(nowUnixNs - last->unixNs) / 1e9);
  header.rootDispersion = NtpShortFromSeconds(last->rootDispersionSeconds +
                                              std::ldexp(1.0, precision) + kDispersionRate * age);
  return header;
}

std::int64_t LeapMomentUnixSeconds(std::int64_t syncUnixNs) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds(seconds(FloorDiv(syncUnixNs, 1000000000))));
  const year_month_day date(day);
  const year_month next = year_month(date.year(), date.month()) + months(1);
  return sys_seconds(sys_days(next / 1)).time_since_epoch().count();
}

std::uint8_t PassedOnLeap(const SyncRecord& last, std::int64_t nowUnixNs) {
  if (last.leap != 1 && last.leap != 2) return 0;
  return FloorDiv(nowUnixNs, 1000000000) < LeapMomentUnixSeconds(last.unixNs) ? last.leap : 0;
}

std::string LeapAnnouncementText(const SyncRecord& last) {
  using namespace std::chrono;
  const year_month_day lastDay(
      sys_days(floor<days>(sys_seconds(seconds(LeapMomentUnixSeconds(last.unixNs))) - days(1))));
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(lastDay.year()),
                static_cast<unsigned>(lastDay.month()), static_cast<unsigned>(lastDay.day()));
  return "NTP server passes on the leap second " + last.server + " announced: one second " +
         (last.leap == 1 ? "inserted" : "deleted") + " at the end of " + date + " (UTC)";
}

std::int8_t MeasureClockPrecision(const platform::SystemClock& clock) {
  std::int64_t smallest = INT64_MAX;
  std::int64_t previous = clock.NowUnixNs();
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t now = clock.NowUnixNs();
    if (now > previous) smallest = std::min(smallest, now - previous);
    previous = now;
  }
  return PrecisionExponent(smallest == INT64_MAX ? 1000000 : smallest);
}

void RequestTime(const std::uint8_t (&request)[48], std::uint32_t (&words)[2]) {
  static constexpr std::uint8_t kZero[8] = {0};
  const std::uint8_t* source =
      std::memcmp(request + 24, kZero, 8) != 0 ? request + 24 : request + 40;
  std::memcpy(words, source, 8);
}

void BuildNtpReply(std::uint8_t (&packet)[48], const ReplyHeader& header, NtpTimestamp receive,
                   NtpTimestamp transmit) {
  // Standard clients accept only a reply whose originate is their request's transmit
  // field; a request with transmit 0 (this system's own client) keeps its originate.
  std::uint8_t requestTransmit[8];
  std::memcpy(requestTransmit, packet + 40, 8);
  static constexpr std::uint8_t kZero[8] = {0};
  if (std::memcmp(requestTransmit, kZero, 8) != 0) std::memcpy(packet + 24, requestTransmit, 8);
  const std::uint8_t requestMode = static_cast<std::uint8_t>(packet[0] & 7);
  const std::uint8_t mode =
      requestMode == kModeSymmetricActive ? kModeSymmetricPassive : kModeServer;
  packet[0] = PackLiVnMode(header.leap, 4, mode);
  packet[1] = header.stratum;
  packet[2] = 3;
  packet[3] = static_cast<std::uint8_t>(header.precision);
  const auto putWord = [&packet](int offset, std::uint32_t value) {
    const std::uint32_t wire = htonl(value);
    std::memcpy(packet + offset, &wire, 4);
  };
  const auto putTimestamp = [&packet](int offset, NtpTimestamp value) {
    std::uint32_t words[2];
    WriteNtpTimestamp(value, words);
    std::memcpy(packet + offset, words, 8);
  };
  putWord(4, header.rootDelay);
  putWord(8, header.rootDispersion);
  std::memcpy(packet + 12, header.referenceId.data(), header.referenceId.size());
  putTimestamp(16, header.reference);
  putTimestamp(32, receive);
  putTimestamp(40, transmit);
}

void BuildKissOfDeath(std::uint8_t (&packet)[48], std::int8_t precision, int pollLog2,
                      NtpTimestamp receive) {
  const std::int8_t requestPoll = static_cast<std::int8_t>(packet[2]);
  ReplyHeader kiss;
  kiss.leap = 3;
  kiss.stratum = 0;
  kiss.precision = precision;
  kiss.referenceId = {'R', 'A', 'T', 'E'};
  BuildNtpReply(packet, kiss, receive, 0);
  packet[2] =
      static_cast<std::uint8_t>(std::clamp<int>(std::max<int>(requestPoll, pollLog2), 0, 17));
}

NtpServer::NtpServer(LineLimiter& lines, SyncRecords& records, ServiceLog& log,
                     ReferenceTimeSource source)
    : lines_(lines), records_(records), log_(log), referenceSource_(std::move(source)) {}

NtpServer::~NtpServer() {
  // The thread reads this object: it ends before any member goes.
  task_.Stop();
}

void NtpServer::SetReferenceTimeSource(ReferenceTimeSource source) {
  std::lock_guard guard(sourceLock_);
  referenceSource_ = std::move(source);
}

NtpTimestamp NtpServer::ReadReference() const {
  ReferenceTimeSource source;
  {
    std::lock_guard guard(sourceLock_);
    source = referenceSource_;
  }
  TDateTime lastUtc = 0;
  if (!source || !source(lastUtc) || lastUtc == 0) return 0;
  // Straight from UTC: a detour through local time would take that date's rule one way
  // and today's bias the other, an hour off across a daylight-saving change.
  std::uint32_t words[2] = {0, 0};
  DateTimeToNtp(lastUtc, words[0], words[1], 0);
  return ReadNtpTimestamp(words);
}

void NtpServer::Start(const NtpServerParams& params, store::TSdrDataBase& db) {
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) {
    log_.Event("NTP server operation not possible at the moment", db);
    return;
  }
  log_.Event("NTP server start", db);
  if (task_.Running()) {
    log_.Event("NTP server still running", db);
    return;
  }
  stratum_ = params.stratum;
  SetRateLimit(params.rateLimit);
  const NtpServerParams copy = params;
  const auto outcome = task_.TryStart(
      [this, copy](const platform::Event& stop) { return NtpServerLoop(*this, copy, stop).Run(); });
  if (outcome == platform::WorkerTask::StartOutcome::StillRunning) {
    log_.Event("NTP server still running", db);
  } else if (outcome != platform::WorkerTask::StartOutcome::Started) {
    log_.Event("NTP server BeginThread: the thread could not be started", db);
  }
}

void NtpServer::Stop(store::TSdrDataBase& db) {
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) {
    log_.Event("NTP server operation not possible at the moment", db);
    return;
  }
  log_.Event("NTP server stop", db);
  if (task_.TryStop() == platform::WorkerTask::StopOutcome::NotRunning) {
    log_.Event("NTP server not running", db);
  }
}

void NtpServer::SetStratum(int stratum) {
  stratum_ = stratum;
}

int NtpServer::Stratum() const {
  return stratum_.load(std::memory_order_relaxed);
}

void NtpServer::SetRateLimit(const RateLimitParams& params) {
  std::lock_guard guard(rateLimitLock_);
  rateLimit_ = params;
  rateLimitGeneration_.fetch_add(1, std::memory_order_release);
}

RateLimitParams NtpServer::RateLimit() const {
  std::lock_guard guard(rateLimitLock_);
  return rateLimit_;
}

bool NtpServer::Running() const {
  return task_.Running();
}

}  // namespace sdr::service
