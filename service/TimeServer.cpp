#include "service/TimeServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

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

struct ServerState {
  std::mutex operation;  // start and stop only ever try to take it
  platform::WorkerTask task;
  NtpServerParams params;
  std::mutex sourceLock;
  ReferenceTimeSource referenceSource;
};

ServerState& State() {
  static ServerState state;
  return state;
}

// Opens and binds the server socket; on failure returns none with the error text and code.
platform::UniqueFd BindSocket(const NtpServerParams& params, std::string& errorText, int& errorCode) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = params.useIPv4 ? AF_UNSPEC : AF_INET6;
  addrinfo* found = nullptr;
  const char* host = params.bindAddress.empty() ? nullptr : params.bindAddress.c_str();
  const int rc = getaddrinfo(host, params.port.c_str(), &hints, &found);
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
  return fd;
}

bool ReadReference(std::uint32_t (&reference)[2]) {
  ReferenceTimeSource source;
  {
    std::lock_guard guard(State().sourceLock);
    source = State().referenceSource;
  }
  reference[0] = reference[1] = 0;
  TDateTime lastUtc = 0;
  if (!source || !source(lastUtc) || lastUtc == 0) return false;
  DateTimeToNtp(store::UniversalToLocal(lastUtc), reference[0], reference[1]);
  return true;
}

// The reference time changes only with a synchronization; under load the status block
// is read again at most every 100 ms instead of for every batch.
class ReferenceCache {
 public:
  const std::uint32_t (&Get())[2] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      ReadReference(reference_);
      next_ = now + std::chrono::milliseconds(100);
    }
    return reference_;
  }

 private:
  std::uint32_t reference_[2] = {0, 0};
  std::chrono::steady_clock::time_point next_{};
};

constexpr std::uint32_t kNoTime[2] = {0, 0};

class NtpServerLoop {
 public:
  NtpServerLoop(const NtpServerParams& params, const platform::Event& stop)
      : params_(params), stop_(stop) {}

  int Run() {
    store::TSdrDataBase db;
    LogEvent("NTP server running", db);
    std::string errorText;
    int errorCode = 0;
    // Owned here, so the port is free again on every way out, also when the log
    // writer cannot be set up.
    const platform::UniqueFd socket = BindSocket(params_, errorText, errorCode);
    if (!socket) {
      LogEvent("NTP server Bind: " + errorText + " [" + std::to_string(errorCode) + "]", db);
      LogEvent("NTP server stopped", db);
      return 0;
    }
    // The highest ordinary priority: replies go out promptly, yet a flood cannot starve
    // the rest of the machine as a real-time thread could.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) != 0) {
      LogEvent(std::string("NTP server SetThreadPriority: ") + sdr::SystemMessage(errno), db);
    }
    try {
      ServerLogWriter writer;
      Serve(socket.get(), db, writer);
      writer.Stop();
    } catch (const std::exception& error) {
      LogEvent(std::string("NTP server: ") + error.what(), db);
    }
    LogEvent("NTP server stopped", db);
    return 0;
  }

 private:
  void Serve(int fd, store::TSdrDataBase& db, ServerLogWriter& writer) {
    std::array<std::array<std::uint8_t, kReceiveSize>, kBatch> buffers{};
    std::array<PeerAddress, kBatch> peers{};
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    std::array<mmsghdr, kBatch> replies{};
    std::array<iovec, kBatch> replyVectors{};
    std::array<ServedRequest, kBatch> served{};
    // The stop event comes first, so that a flood cannot keep a stop waiting.
    const int fds[] = {stop_.fd(), fd};
    const std::uint8_t stratum = static_cast<std::uint8_t>(params_.stratum & 0xFF);

    platform::SystemClock& clock = platform::Clock();
    ReferenceCache references;
    bool wait = true;
    unsigned busyBatches = 0;
    for (;;) {
      // Wait only when the queue was empty; under load the next batch is read at once and
      // the stop event is looked at every few batches.
      if (wait) {
        const int ready = platform::WaitAny(fds, -1);
        if (ready == 0) return;
        if (ready != 1) {
          LogEvent(std::string("NTP server error: ") + sdr::SystemMessage(errno), db);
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
      }
      const int count = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      // The receive time is taken at once, before anything else is done.
      const std::int64_t receivedMs = clock.NowUnixMs();
      wait = count <= 0;
      if (count <= 0) {
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          LogEvent(std::string("NTP server error: ") + sdr::SystemMessage(errno), db);
        }
        continue;
      }
      std::uint32_t receive[2];
      DateTimeToNtp(platform::LocalFromUnixMs(receivedMs), receive[0], receive[1]);
      const std::uint32_t(&reference)[2] = references.Get();

      int answers = 0;
      for (int i = 0; i < count; ++i) {
        const std::size_t size = messages[i].msg_len;
        if (size < kPacketSize) {
          LogEvent("NTP server RecvBufferEx: " + std::to_string(size), db);
          continue;
        }
        std::uint8_t(&packet)[48] = *reinterpret_cast<std::uint8_t(*)[48]>(buffers[i].data());
        ServedRequest& record = served[answers];
        record.peer = peers[i];
        record.mode = static_cast<std::uint8_t>(packet[0] & 7);
        std::memcpy(record.originate, packet + 24, 8);
        record.size = static_cast<std::int32_t>(size);
        BuildNtpReply(packet, stratum, receive, reference, kNoTime);
        replyVectors[answers] = {buffers[i].data(), kPacketSize};
        replies[answers] = {};
        replies[answers].msg_hdr.msg_name = &peers[i];
        replies[answers].msg_hdr.msg_namelen = messages[i].msg_hdr.msg_namelen;
        replies[answers].msg_hdr.msg_iov = &replyVectors[answers];
        replies[answers].msg_hdr.msg_iovlen = 1;
        ++answers;
      }
      if (answers == 0) continue;
      // The transmit time is taken last, right before sending, so both timestamps
      // bracket all the work done for the requests.
      std::uint32_t transmit[2];
      DateTimeToNtp(platform::LocalFromUnixMs(clock.NowUnixMs()), transmit[0], transmit[1]);
      for (int i = 0; i < answers; ++i) {
        std::memcpy(static_cast<std::uint8_t*>(replyVectors[i].iov_base) + 40, transmit, 8);
      }
      Send(fd, replies.data(), answers, db);
      // Replies first; the records go to the log writer afterwards.
      writer.Push(std::span(served.data(), static_cast<std::size_t>(answers)),
                  DateTimeFromUnixMs(receivedMs));
    }
  }

  void Send(int fd, mmsghdr* replies, int count, store::TSdrDataBase& db) {
    int sent = 0;
    while (sent < count) {
      const int n = sendmmsg(fd, replies + sent, static_cast<unsigned>(count - sent), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        LogEvent(std::string("NTP server SendBufferTo: ") + sdr::SystemMessage(errno), db);
        ++sent;  // skip the datagram that failed and go on with the rest
        continue;
      }
      for (int i = sent; i < sent + n; ++i) {
        if (replies[i].msg_len != kPacketSize) {
          LogEvent("NTP server SendBufferTo: " + std::to_string(replies[i].msg_len), db);
        }
      }
      sent += n;
    }
  }

  NtpServerParams params_;
  const platform::Event& stop_;
};

}  // namespace

void SetReferenceTimeSource(ReferenceTimeSource source) {
  std::lock_guard guard(State().sourceLock);
  State().referenceSource = std::move(source);
}

void BuildNtpReply(std::uint8_t (&packet)[48], int stratum, const std::uint32_t (&receive)[2],
                   const std::uint32_t (&reference)[2], const std::uint32_t (&transmit)[2]) {
  // Standard clients accept only a reply whose originate is their request's transmit
  // field; a request with transmit 0 (this system's own client) keeps its originate.
  std::uint8_t requestTransmit[8];
  std::memcpy(requestTransmit, packet + 40, 8);
  static constexpr std::uint8_t kZero[8] = {0};
  if (std::memcmp(requestTransmit, kZero, 8) != 0) std::memcpy(packet + 24, requestTransmit, 8);
  packet[0] = 0x24;
  packet[1] = static_cast<std::uint8_t>(stratum & 0xFF);
  packet[2] = 3;
  packet[3] = 0;
  std::memset(packet + 4, 0, 8);
  static constexpr std::uint8_t kReferenceId[4] = {0x4C, 0x43, 0x4F, 0x4C};
  std::memcpy(packet + 12, kReferenceId, 4);
  std::memcpy(packet + 16, reference, 8);
  std::memcpy(packet + 32, receive, 8);
  std::memcpy(packet + 40, transmit, 8);
}

void StartNtpServer(const NtpServerParams& params, store::TSdrDataBase& db) {
  ServerState& state = State();
  std::unique_lock operation(state.operation, std::try_to_lock);
  if (!operation.owns_lock()) {
    LogEvent("NTP server operation not possible at the moment", db);
    return;
  }
  LogEvent("NTP server start", db);
  if (state.task.Running()) {
    LogEvent("NTP server still running", db);
    return;
  }
  state.params = params;
  const NtpServerParams copy = params;
  const auto outcome = state.task.TryStart(
      [copy](const platform::Event& stop) { return NtpServerLoop(copy, stop).Run(); });
  if (outcome == platform::WorkerTask::StartOutcome::StillRunning) {
    LogEvent("NTP server still running", db);
  } else if (outcome != platform::WorkerTask::StartOutcome::Started) {
    LogEvent("NTP server BeginThread: the thread could not be started", db);
  }
}

void StopNtpServer(store::TSdrDataBase& db) {
  ServerState& state = State();
  std::unique_lock operation(state.operation, std::try_to_lock);
  if (!operation.owns_lock()) {
    LogEvent("NTP server operation not possible at the moment", db);
    return;
  }
  LogEvent("NTP server stop", db);
  if (state.task.TryStop() == platform::WorkerTask::StopOutcome::NotRunning) {
    LogEvent("NTP server not running", db);
  }
}

bool NtpServerRunning() {
  return State().task.Running();
}

}  // namespace sdr::service
