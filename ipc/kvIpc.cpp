#include "ipc/kvIpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/Catalogue.h"
#include "platform/Event.h"
#include "platform/UniqueFd.h"
#include "platform/WaitAny.h"

namespace sdr::ipc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultWaitMs = 50;

bool MakeAddress(const std::filesystem::path& pipe, sockaddr_un& address) {
  const std::string& text = pipe.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

platform::UniqueFd ConnectOnce(const sockaddr_un& address) {
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  int rc = 0;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

}  // namespace

struct PipeQueueState {
  std::filesystem::path path;
  PipeRequestHandler onRequest;
  PipeErrorHandler onError;
  unsigned instanceCount = 0;
  std::size_t bufferSize = 0;
  PipeAccess access = PipeAccess::Owner;
  platform::Event stop{true};
  platform::Event setUpDone{true};
  std::thread thread;
};

namespace {

using Queue = PipeQueueState;

// One request from connection fd: false when the connection is finished with.
class QueueThread {
 public:
  explicit QueueThread(Queue& queue)
      : q_(queue), connections_(queue.instanceCount), accepted_(queue.instanceCount) {}
  ~QueueThread() {
    if (listener_) Unlink();
  }

  void Run() {
    try {
      const bool listening = SetUp();
      q_.setUpDone.Set();
      if (listening) Loop();
    } catch (...) {
      q_.setUpDone.Set();
      Report(errno, "Except");
    }
  }

 private:
  void Report(int error, std::string_view operation) {
    if (q_.onError) q_.onError(error, operation);
  }

  bool SetUp() {
    sockaddr_un address{};
    MakeAddress(q_.path, address);
    // A socket file left behind by a process that was killed is reused; one that a live
    // process serves is not taken over.
    struct stat st {};
    if (lstat(q_.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        Report(EEXIST, "CreateNamedPipe");
        return false;
      }
      const platform::UniqueFd probe = ConnectOnce(address);
      if (probe || errno == EAGAIN) {
        Report(EADDRINUSE, "CreateNamedPipe");
        return false;
      }
      unlink(q_.path.c_str());
    }
    listener_.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_ ||
        bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      listener_.Reset();
      Report(error, "CreateNamedPipe");
      return false;
    }
    struct stat bound {};
    if (lstat(q_.path.c_str(), &bound) == 0) {
      device_ = bound.st_dev;
      inode_ = bound.st_ino;
    }
    // Nobody can connect before listen(), so the mode is in place before the first client.
    const mode_t mode = q_.access == PipeAccess::Everyone ? kPublicPipeMode : kPrivatePipeMode;
    if (chmod(q_.path.c_str(), mode) != 0) {
      Report(errno, "SecurityDescriptorForAll");
      return false;
    }
    if (listen(listener_.get(), static_cast<int>(q_.instanceCount)) != 0) {
      Report(errno, "CreateNamedPipe");
      return false;
    }
    return true;
  }

  void Unlink() {
    struct stat st {};
    if (lstat(q_.path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
      unlink(q_.path.c_str());
    }
  }

  void Loop() {
    std::vector<int> fds;
    std::vector<std::size_t> slotOf;
    for (;;) {
      // Connections in slot order, then the listener while a slot is free, then the stop
      // event: the stop ends the loop only when no client is waiting.
      const int waitMs = DropLateConnections();
      fds.clear();
      slotOf.clear();
      bool freeSlot = false;
      for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
        if (connections_[slot]) {
          fds.push_back(connections_[slot].get());
          slotOf.push_back(slot);
        } else {
          freeSlot = true;
        }
      }
      const std::size_t listenerIndex = fds.size();
      if (freeSlot) fds.push_back(listener_.get());
      const std::size_t stopIndex = fds.size();
      fds.push_back(q_.stop.fd());

      const int ready = platform::WaitAny(fds, waitMs);
      if (ready == platform::kWaitTimeout) continue;
      if (ready < 0) {
        Report(errno, "WaitForMultipleObjects");
        return;
      }
      const auto index = static_cast<std::size_t>(ready);
      if (index == stopIndex) return;
      if (freeSlot && index == listenerIndex) {
        Accept();
      } else {
        Serve(slotOf[index]);
      }
    }
  }

  void Accept() {
    platform::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        Report(errno, "ConnectNamedPipe");
      }
      return;
    }
    // With credentials passed, every message carries a control block and end of file
    // does not: that tells an empty request from a client that went away.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
      if (!connections_[slot]) {
        connections_[slot] = std::move(fd);
        accepted_[slot] = Clock::now();
        return;
      }
    }
    // Cannot happen: the listener is polled only while a slot is free; fd closes here.
  }

  // Closes the connections whose request is overdue and has not arrived (one that has
  // arrived while a handler ran is served); returns how long the loop may wait before the
  // next one falls due, -1 for no limit.
  int DropLateConnections() {
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(kRequestArrivalLimitMs);
    int waitMs = -1;
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
      if (!connections_[slot]) continue;
      const auto due = accepted_[slot] + limit;
      if (now >= due) {
        pollfd ready{connections_[slot].get(), POLLIN, 0};
        if (poll(&ready, 1, 0) == 1) continue;  // delivered: served by this round
        connections_[slot].Reset();
        Report(ETIMEDOUT, "ReadPipe");
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      const int leftMs = static_cast<int>(left);
      if (waitMs < 0 || leftMs < waitMs) waitMs = leftMs;
    }
    return waitMs;
  }

  void Serve(std::size_t slot) {
    const int fd = connections_[slot].get();
    std::vector<std::uint8_t> request(q_.bufferSize);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{request.data(), request.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // First look at the whole length, then read the whole message at once.
    ssize_t size = recvmsg(fd, &message, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (size > 0 && static_cast<std::size_t>(size) > request.size()) {
      request.resize(static_cast<std::size_t>(size));
    }
    if (size >= 0) {
      io = iovec{request.data(), request.size()};
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      size = recvmsg(fd, &message, MSG_DONTWAIT);
    }
    if (size < 0) {
      Report(errno, "ReadPipe");
    } else if (size == 0 && message.msg_controllen == 0) {
      Report(EPIPE, "ReadPipe");  // closed without a request
    } else if (size > 0) {
      request.resize(static_cast<std::size_t>(size));
      std::optional<std::vector<std::uint8_t>> reply;
      try {
        reply = q_.onRequest(request);
      } catch (...) {
        // One failed request costs that client its reply, never the queue.
        Report(EIO, "HandleRequest");
      }
      if (reply && !reply->empty() && send(fd, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) {
        Report(errno, "WritePipe");
      }
    }
    // An empty request is dropped without a reply; the slot is freed like after any other.
    if (const int error = connections_[slot].Close(); error != 0) {
      Report(error, "DisconnectNamedPipe");
    }
  }

  Queue& q_;
  std::vector<platform::UniqueFd> connections_;
  std::vector<Clock::time_point> accepted_;
  platform::UniqueFd listener_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace

PipeQueue::PipeQueue(std::unique_ptr<PipeQueueState> state) : state_(std::move(state)) {}

PipeQueue::~PipeQueue() {
  state_->stop.Set();
  if (state_->thread.joinable()) state_->thread.join();
}

std::unique_ptr<PipeQueue> CreatePipeQueue(const std::filesystem::path& pipe,
                                           PipeRequestHandler onRequest, PipeErrorHandler onError,
                                           unsigned instanceCount, std::size_t bufferSize,
                                           PipeAccess access) {
  sockaddr_un address{};
  if (instanceCount == 0 || instanceCount > kMaxPipeInstances || bufferSize == 0 || !onRequest ||
      !MakeAddress(pipe, address)) {
    errno = EINVAL;
    return nullptr;
  }
  auto state = std::make_unique<PipeQueueState>();
  state->path = pipe;
  state->onRequest = std::move(onRequest);
  state->onError = std::move(onError);
  state->instanceCount = instanceCount;
  state->bufferSize = bufferSize;
  state->access = access;
  PipeQueueState* raw = state.get();
  raw->thread = std::thread([raw] { QueueThread(*raw).Run(); });
  raw->setUpDone.Wait(-1);
  errno = 0;
  return std::make_unique<PipeQueue>(std::move(state));
}

bool CallPipe(const std::filesystem::path& pipe, std::span<const std::uint8_t> request,
              int timeoutMs, std::span<std::uint8_t> reply, int replyTimeoutMs) {
  sockaddr_un address{};
  if (!MakeAddress(pipe, address)) {
    errno = EINVAL;
    return false;
  }
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : kDefaultWaitMs);
  platform::UniqueFd connection;
  for (;;) {
    connection = ConnectOnce(address);
    if (connection) break;
    if (errno == ECONNREFUSED) errno = ENOENT;  // a socket file nobody serves
    if (errno != EAGAIN) return false;
    // Every instance is busy and the backlog is full: wait for a free one.
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int fd = connection.get();
  // The socket stays non-blocking: every wait below is a poll against one deadline.
  const auto replyDeadline =
      Clock::now() + std::chrono::milliseconds(replyTimeoutMs > 0 ? replyTimeoutMs : 0);
  auto waitFor = [&](short events) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(replyDeadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return true;  // the call that follows reports it
    }
  };

  int error = 0;
  ssize_t sent = -1;
  while ((sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL)) < 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !waitFor(POLLOUT)) break;
  }
  if (sent < 0) {
    error = errno == EAGAIN ? ETIMEDOUT : errno;
  } else if (!reply.empty()) {
    ssize_t size = -1;
    while ((size = recv(fd, reply.data(), reply.size(), MSG_TRUNC)) < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !waitFor(POLLIN)) break;
    }
    if (size < 0) {
      // A reset is one more way of the server closing without a reply.
      error = errno == EAGAIN ? ETIMEDOUT : errno == ECONNRESET ? EPIPE : errno;
    } else if (size == 0) {
      error = EPIPE;  // the server closed without a reply
    } else if (static_cast<std::size_t>(size) > reply.size()) {
      error = EMSGSIZE;
    } else if (static_cast<std::size_t>(size) < reply.size()) {
      error = EBADMSG;
    }
  }
  // Nothing is left pending after close: the transaction is synchronous, so no late
  // completion can write into the caller's buffers.
  connection.Reset();
  errno = error;
  return error == 0;
}

}  // namespace sdr::ipc
