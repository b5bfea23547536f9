#include "ipc/kvIpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/Paths.h"
#include "ipc/Catalogue.h"
#include "platform/Event.h"
#include "platform/RuntimeTrust.h"
#include "platform/UniqueFd.h"
#include "platform/WaitAny.h"

namespace sdr::ipc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultWaitMs = 50;
constexpr int kAcceptRetryMs = 10;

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

// Where answers given later tell the queue thread that their connection has ended, with
// the error of a reply that could not be sent. Shared with the answers: one may outlive
// the queue.
struct PipeAnswerBoard {
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, int>> ended;  // ticket, errno of the send (0: sent)
  platform::Event wake{true};
};

PipeAnswer::PipeAnswer(platform::UniqueFd fd, std::shared_ptr<PipeAnswerBoard> board,
                       std::uint64_t ticket)
    : fd_(std::move(fd)), board_(std::move(board)), ticket_(ticket) {}

PipeAnswer::~PipeAnswer() {
  Finish(0);
}

PipeAnswer& PipeAnswer::operator=(PipeAnswer&& other) noexcept {
  if (this != &other) {
    Finish(0);
    fd_ = std::move(other.fd_);
    board_ = std::move(other.board_);
    ticket_ = other.ticket_;
  }
  return *this;
}

void PipeAnswer::Send(std::span<const std::uint8_t> reply) {
  if (!fd_) return;
  int error = 0;
  if (!reply.empty() && send(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
    error = errno;
  }
  Finish(error);
}

void PipeAnswer::Finish(int error) noexcept {
  if (!fd_) return;
  fd_.Reset();
  if (!board_) return;
  try {
    std::lock_guard guard(board_->lock);
    board_->ended.emplace_back(ticket_, error);
  } catch (...) {
    // No room to note it: the queue closes the connection when it ends.
  }
  board_->wake.Set();
  board_.reset();
}

struct PipeQueueState {
  std::filesystem::path path;
  PipePeerRequestHandler onRequest;
  PipeAnsweringHandler onAnswering;  // set instead of onRequest for an answering queue
  std::shared_ptr<PipeAnswerBoard> board;
  PipeErrorHandler onError;
  unsigned instanceCount = 0;
  std::size_t bufferSize = 0;
  PipeAccess access = PipeAccess::Owner;
  platform::Event stop{true};
  platform::Event setUpDone{true};
  std::thread thread;
  // The listening socket while the thread serves it: an idle queue waits in accept(), which
  // the stop wakes by shutting the socket's receiving side.
  std::mutex listenerLock;
  int listener = -1;

  void ShowListener(int fd) {
    std::lock_guard guard(listenerLock);
    listener = fd;
  }
  void WakeListener() {
    std::lock_guard guard(listenerLock);
    if (listener >= 0) shutdown(listener, SHUT_RD);
  }
};

namespace {

using Queue = PipeQueueState;

// The longest message a client can send is bounded by its socket's send buffer, at most
// the system's limit (net.core.wmem_max) unless the sender is privileged to force more: a
// receive buffer that size takes every request whole in one read. The limit is read from a
// socket that asks for more (the kernel caps the request at the limit and reports twice
// it), which needs no /proc/sys: the service's unit shows it none.
std::size_t ReceiveSize(std::size_t bufferSize) {
  std::size_t limit = 0;
  const platform::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const int asked = INT_MAX / 2;
  int granted = 0;
  socklen_t length = sizeof granted;
  if (probe && setsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) == 0 &&
      getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &granted, &length) == 0 && granted > 0) {
    limit = static_cast<std::size_t>(granted) / 2;
  }
  return std::max({bufferSize, limit, std::size_t{256} * 1024});
}

class QueueThread {
  struct Connection {
    platform::UniqueFd fd;
    Clock::time_point accepted{};
    PipePeer peer;
    // The peer is asked for (SO_PEERCRED) only when a choice between users needs it; a
    // request served without one takes the credentials the kernel sends along with it.
    bool peerKnown = false;
    // Handed to an answering handler: the answer ends it (not polled, never idle).
    std::uint64_t answering = 0;
  };

 public:
  explicit QueueThread(Queue& queue)
      : q_(queue),
        connections_(queue.instanceCount),
        bufferSize_(ReceiveSize(queue.bufferSize)),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize_)) {}
  ~QueueThread() {
    q_.ShowListener(-1);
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
    // A blocking listener: an idle queue waits in accept() itself, which takes the client
    // that wakes it in the same call (a poll would cost the round trip a call more).
    listener_.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listener_ ||
        bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      listener_.Reset();
      Report(error, "CreateNamedPipe");
      return false;
    }
    // Every request arrives with its sender's credentials (accepted sockets inherit this),
    // so that a lone client costs no call to ask for them.
    const int on = 1;
    if (setsockopt(listener_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      Report(errno, "CreateNamedPipe");
      return false;
    }
    // Nobody can connect before listen(), so the mode is in place before the first client.
    // It is set on the socket file opened (O_PATH) and found to be this socket's.
    const platform::UniqueFd bound(open(q_.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat made {};
    if (!bound || fstat(bound.get(), &made) != 0 || !S_ISSOCK(made.st_mode) ||
        made.st_uid != geteuid()) {
      Report(bound ? EEXIST : errno, "SecurityDescriptorForAll");
      return false;
    }
    device_ = made.st_dev;
    inode_ = made.st_ino;
    const mode_t mode = q_.access == PipeAccess::Everyone ? kPublicPipeMode : kPrivatePipeMode;
    if (const int error = platform::SetModeOfOpened(bound.get(), mode); error != 0) {
      Report(error, "SecurityDescriptorForAll");
      return false;
    }
    if (listen(listener_.get(), static_cast<int>(q_.instanceCount)) != 0) {
      Report(errno, "CreateNamedPipe");
      return false;
    }
    q_.ShowListener(listener_.get());
    return true;
  }

  void Unlink() {
    struct stat st {};
    if (lstat(q_.path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
      unlink(q_.path.c_str());
    }
  }

  void Loop() {
    for (;;) {
      if (Idle()) {
        if (!ServeFromIdle()) return;
        continue;
      }
      // Connections first, then the listener (while a slot is free, or a user holds more
      // than a share of them), then the stop event: the stop ends the loop only when no
      // client is waiting.
      FillFreeSlots();
      int waitMs = DropLateConnections();
      // Slots freed by late connections go to the clients waiting for one.
      if (FillFreeSlots()) waitMs = DropLateConnections();
      polled_.clear();
      slotOf_.clear();
      bool freeSlot = false;
      for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
        if (connections_[slot].answering != 0) continue;
        if (connections_[slot].fd) {
          polled_.push_back(pollfd{connections_[slot].fd.get(), POLLIN, 0});
          slotOf_.push_back(slot);
        } else {
          freeSlot = true;
        }
      }
      const std::size_t listenerIndex = polled_.size();
      const bool accepting = !listenerShut_ && (freeSlot || MayAcceptBeyondSlots());
      if (accepting) polled_.push_back(pollfd{listener_.get(), POLLIN, 0});
      const std::size_t stopIndex = polled_.size();
      polled_.push_back(pollfd{q_.stop.fd(), POLLIN, 0});
      // Only an answering queue waits for answers (the plain one saves the call).
      const std::size_t boardIndex = polled_.size();
      if (q_.board) polled_.push_back(pollfd{q_.board->wake.fd(), POLLIN, 0});

      const int ready = poll(polled_.data(), polled_.size(), waitMs);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0) {
        Report(errno, "WaitForMultipleObjects");
        return;
      }
      if (q_.board && polled_[boardIndex].revents != 0) {
        EndAnswered();
        continue;
      }
      if (const std::optional<std::size_t> slot = NextReady(listenerIndex)) {
        Serve(*slot);
      } else if (accepting && polled_[listenerIndex].revents != 0) {
        Accept(true);
        // A lone client has mostly sent its request together with connecting: served at
        // once, without another wait (no other client to take turns with).
        if (const std::optional<std::size_t> lone = LoneConnection()) Serve(*lone);
      } else if (polled_[stopIndex].revents != 0) {
        return;
      }
    }
  }

  // Nothing held and nobody waiting: no connection to watch, no arrival limit to keep.
  bool Idle() const {
    return waiting_.empty() &&
           std::none_of(connections_.begin(), connections_.end(),
                        [](const Connection& c) { return static_cast<bool>(c.fd); });
  }

  // Waits in accept() for the next client and serves it at once when its request is there.
  // The queue was empty when the wait began, so that client came first: whoever connected
  // meanwhile is taken in after its request and chosen among by users' turns. Returns
  // false when the stop has ended the wait.
  bool ServeFromIdle() {
    platform::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (q_.stop.IsSet()) return false;  // the stop shut the listener (EINVAL)
      if (error != EINTR && error != ECONNABORTED) {
        Report(error, "ConnectNamedPipe");
        // Out of descriptors, say: the next try is not at once.
        pollfd stop{q_.stop.fd(), POLLIN, 0};
        poll(&stop, 1, kAcceptRetryMs);
      }
      return true;
    }
    Place(Connection{std::move(fd), Clock::now(), PipePeer{}, false, 0});
    if (const std::optional<std::size_t> lone = LoneConnection()) Serve(*lone);
    Accept();
    return true;
  }

  // Of the ready connections, the one whose user was served longest ago (a user never
  // served first), and of that user's the oldest.
  std::optional<std::size_t> NextReady(std::size_t count) {
    std::optional<std::size_t> best;
    std::uint64_t bestRound = 0;
    const bool choice =
        std::count_if(polled_.begin(), polled_.begin() + static_cast<std::ptrdiff_t>(count),
                      [](const pollfd& p) { return p.revents != 0; }) > 1;
    for (std::size_t i = 0; i < count; ++i) {
      if (polled_[i].revents == 0) continue;
      Connection& c = connections_[slotOf_[i]];
      if (!choice) return slotOf_[i];
      KnowPeer(c);
      const auto found = lastServed_.find(c.peer.uid);
      const std::uint64_t round = found == lastServed_.end() ? 0 : found->second;
      if (!best || round < bestRound ||
          (round == bestRound && c.accepted < connections_[*best].accepted)) {
        best = slotOf_[i];
        bestRound = round;
      }
    }
    return best;
  }

  // Takes every waiting client: who is served next is chosen among all of them, not by
  // the order in which they connected. pendingKnown: a poll has just seen one.
  void Accept(bool pendingKnown = false) {
    while (!listenerShut_ && (FreeSlot() || MayAcceptBeyondSlots()) &&
           (std::exchange(pendingKnown, false) || ClientPending())) {
      platform::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINVAL && q_.stop.IsSet()) {
          listenerShut_ = true;  // stopping: the held clients are served, no new ones
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          Report(errno, "ConnectNamedPipe");
        }
        return;
      }
      Place(Connection{std::move(fd), Clock::now(), PipePeer{}, false, 0});
    }
  }

  // Whether accept() would return at once (the listener blocks). A pending client cannot
  // leave the backlog again: one that closed is still accepted, and read as gone.
  bool ClientPending() const {
    pollfd pending{listener_.get(), POLLIN, 0};
    return poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0;
  }

  // Asks the kernel who connected, once per connection.
  static void KnowPeer(Connection& c) {
    if (c.peerKnown || !c.fd) return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      c.peer = PipePeer{credentials.pid, credentials.uid, credentials.gid};
    }
    c.peerKnown = true;
  }

  void KnowEveryPeer() {
    for (Connection& c : connections_) KnowPeer(c);
    for (Connection& c : waiting_) KnowPeer(c);
  }

  std::optional<std::size_t> LoneConnection() const {
    std::optional<std::size_t> lone;
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
      if (!connections_[slot].fd || connections_[slot].answering != 0) continue;
      if (lone) return std::nullopt;
      lone = slot;
    }
    return waiting_.empty() ? lone : std::nullopt;
  }

  std::optional<std::size_t> FreeSlot() const {
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
      if (!connections_[slot].fd) return slot;
    }
    return std::nullopt;
  }

  unsigned SlotsOf(uid_t uid) const {
    return static_cast<unsigned>(
        std::count_if(connections_.begin(), connections_.end(),
                      [&](const Connection& c) { return c.fd && c.peer.uid == uid; }));
  }

  // With every slot taken, clients are still taken in while one user holds more than
  // kMaxConnectionsPerUser of them: another user's client may need one of those.
  bool MayAcceptBeyondSlots() {
    KnowEveryPeer();
    for (const Connection& c : connections_) {
      if (c.fd && SlotsOf(c.peer.uid) > kMaxConnectionsPerUser) return true;
    }
    return false;
  }

  // A slot for a new client: a free one; else the oldest idle connection (no request
  // yet) of another user who holds more than kMaxConnectionsPerUser; else it waits for
  // a free slot. Of the waiting, the user with the most gives way first.
  void Place(Connection connection) {
    if (const std::optional<std::size_t> slot = FreeSlot()) {
      connections_[*slot] = std::move(connection);
      return;
    }
    KnowPeer(connection);
    KnowEveryPeer();
    if (const std::optional<std::size_t> slot = IdleSlotOfAnotherHog(connection.peer.uid)) {
      connections_[*slot] = std::move(connection);
      return;
    }
    if (waiting_.size() >= connections_.size()) {
      std::map<uid_t, unsigned> held;
      for (const Connection& c : waiting_) ++held[c.peer.uid];
      const auto most =
          std::max_element(held.begin(), held.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most->first == connection.peer.uid || held[connection.peer.uid] + 1 >= most->second) {
        return;  // the newcomer is the one with the most waiting: it goes, closed
      }
      const auto newest =
          std::find_if(waiting_.rbegin(), waiting_.rend(),
                       [&](const Connection& c) { return c.peer.uid == most->first; });
      waiting_.erase(std::next(newest).base());
    }
    waiting_.push_back(std::move(connection));
  }

  std::optional<std::size_t> IdleSlotOfAnotherHog(uid_t uid) {
    std::optional<std::size_t> chosen;
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
      const Connection& c = connections_[slot];
      if (!c.fd || c.answering != 0 || c.peer.uid == uid ||
          SlotsOf(c.peer.uid) <= kMaxConnectionsPerUser) {
        continue;
      }
      if (chosen && connections_[*chosen].accepted <= c.accepted) continue;
      pollfd ready{c.fd.get(), POLLIN, 0};
      if (poll(&ready, 1, 0) == 0) chosen = slot;
    }
    if (chosen) connections_[*chosen].fd.Reset();
    return chosen;
  }

  // A freed slot goes to the client that waited longest.
  bool FillFreeSlots() {
    bool filled = false;
    while (!waiting_.empty()) {
      const std::optional<std::size_t> slot = FreeSlot();
      if (!slot) break;
      connections_[*slot] = std::move(waiting_.front());
      connections_[*slot].accepted = Clock::now();
      waiting_.pop_front();
      filled = true;
    }
    return filled;
  }

  // Closes the connections whose request is overdue and has not arrived (one that has
  // arrived while a handler ran is served); returns how long the loop may wait before the
  // next one falls due, -1 for no limit.
  int DropLateConnections() {
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(kRequestArrivalLimitMs);
    int waitMs = -1;
    for (Connection& c : connections_) {
      if (!c.fd || c.answering != 0) continue;
      const auto due = c.accepted + limit;
      if (now >= due) {
        pollfd ready{c.fd.get(), POLLIN, 0};
        if (poll(&ready, 1, 0) == 1) continue;  // delivered: served by this round
        c.fd.Reset();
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
    Connection& connection = connections_[slot];
    const int fd = connection.fd.get();
    // One read: the buffer holds the longest message a client can send; the sender's
    // credentials come with it.
    iovec vector{buffer_.get(), bufferSize_};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t size = recvmsg(fd, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (size > static_cast<ssize_t>(bufferSize_)) {
      Report(EMSGSIZE, "ReadPipe");  // beyond what the system lets a client send
    } else if (size < 0) {
      Report(errno, "ReadPipe");
    } else if (size == 0) {
      // An empty request and the end of a client that went away both read as no bytes;
      // only the second has hung up.
      pollfd hangUp{fd, POLLRDHUP, 0};
      if (poll(&hangUp, 1, 0) == 1 && (hangUp.revents & (POLLRDHUP | POLLHUP)) != 0) {
        Report(EPIPE, "ReadPipe");  // closed without a request
      }
    } else {
      if (!connection.peerKnown) {
        const cmsghdr* c = CMSG_FIRSTHDR(&message);
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          connection.peer = PipePeer{credentials.pid, credentials.uid, credentials.gid};
          connection.peerKnown = true;
        } else {
          KnowPeer(connection);
        }
      }
      lastServed_[connection.peer.uid] = ++round_;
      ForgetUsersGone();
      if (q_.board) {
        HandOn(connection, static_cast<std::size_t>(size));
        return;
      }
      std::optional<std::vector<std::uint8_t>> reply;
      try {
        reply =
            q_.onRequest(std::span(buffer_.get(), static_cast<std::size_t>(size)), connection.peer);
      } catch (...) {
        // One failed request costs that client its reply, never the queue.
        Report(EIO, "HandleRequest");
      }
      if (reply && !reply->empty() && send(fd, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) {
        Report(errno, "WritePipe");
      }
    }
    // An empty request is dropped without a reply; the slot is freed like after any other.
    if (const int error = connection.fd.Close(); error != 0) {
      Report(error, "DisconnectNamedPipe");
    }
  }

  // An answering queue's request: the handler gets a second descriptor of the connection
  // to answer on; the queue keeps its own until the answer tells it the connection ended.
  void HandOn(Connection& connection, std::size_t size) {
    platform::UniqueFd answerFd(fcntl(connection.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!answerFd) {
      Report(errno, "HandleRequest");
      connection.fd.Reset();
      return;
    }
    connection.answering = ++ticket_;
    try {
      q_.onAnswering(std::span(buffer_.get(), size), connection.peer,
                     PipeAnswer(std::move(answerFd), q_.board, connection.answering));
    } catch (...) {
      Report(EIO, "HandleRequest");  // the answer, gone with the handler, ended it
    }
  }

  // Closes the connections whose answers have ended.
  void EndAnswered() {
    q_.board->wake.Reset();
    std::vector<std::pair<std::uint64_t, int>> ended;
    {
      std::lock_guard guard(q_.board->lock);
      ended.swap(q_.board->ended);
    }
    for (const auto& [ticket, error] : ended) {
      if (error != 0) Report(error, "WritePipe");
      for (Connection& c : connections_) {
        if (c.answering != ticket) continue;
        c.answering = 0;
        if (const int closeError = c.fd.Close(); closeError != 0) {
          Report(closeError, "DisconnectNamedPipe");
        }
      }
    }
  }

  // The turns of users that hold no connection are forgotten once there are many.
  void ForgetUsersGone() {
    if (lastServed_.size() <= 4 * connections_.size()) return;
    KnowEveryPeer();
    std::erase_if(lastServed_, [&](const auto& entry) {
      return std::none_of(connections_.begin(), connections_.end(),
                          [&](const Connection& c) { return c.fd && c.peer.uid == entry.first; });
    });
  }

  Queue& q_;
  std::vector<Connection> connections_;
  // Megabytes (the system's largest send buffer) that stay untouched, and cost no memory or
  // start-up time, until a message that long arrives: not zeroed.
  std::size_t bufferSize_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<pollfd> polled_;
  std::vector<std::size_t> slotOf_;
  std::unordered_map<uid_t, std::uint64_t> lastServed_;
  std::deque<Connection> waiting_;  // taken in, no slot yet
  std::uint64_t round_ = 0;
  std::uint64_t ticket_ = 0;
  platform::UniqueFd listener_;
  bool listenerShut_ = false;  // by the stop: accept() fails from then on
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace

PipeQueue::PipeQueue(std::unique_ptr<PipeQueueState> state) : state_(std::move(state)) {}

PipeQueue::~PipeQueue() {
  state_->stop.Set();
  state_->WakeListener();
  if (state_->thread.joinable()) state_->thread.join();
}

std::unique_ptr<PipeQueue> CreatePipeQueue(const std::filesystem::path& pipe,
                                           PipeRequestHandler onRequest, PipeErrorHandler onError,
                                           unsigned instanceCount, std::size_t bufferSize,
                                           PipeAccess access) {
  PipePeerRequestHandler handler;
  if (onRequest) {
    handler = [onRequest = std::move(onRequest)](std::span<const std::uint8_t> request,
                                                 const PipePeer&) { return onRequest(request); };
  }
  return CreatePipeQueue(pipe, std::move(handler), std::move(onError), instanceCount, bufferSize,
                         access);
}

namespace {

std::unique_ptr<PipeQueue> StartQueue(std::unique_ptr<PipeQueueState> state,
                                      const std::filesystem::path& pipe, PipeErrorHandler onError,
                                      unsigned instanceCount, std::size_t bufferSize,
                                      PipeAccess access) {
  sockaddr_un address{};
  if (instanceCount == 0 || instanceCount > kMaxPipeInstances || bufferSize == 0 ||
      !MakeAddress(pipe, address)) {
    errno = EINVAL;
    return nullptr;
  }
  state->path = pipe;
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

}  // namespace

std::unique_ptr<PipeQueue> CreatePipeQueue(const std::filesystem::path& pipe,
                                           PipePeerRequestHandler onRequest,
                                           PipeErrorHandler onError, unsigned instanceCount,
                                           std::size_t bufferSize, PipeAccess access) {
  if (!onRequest) {
    errno = EINVAL;
    return nullptr;
  }
  auto state = std::make_unique<PipeQueueState>();
  state->onRequest = std::move(onRequest);
  return StartQueue(std::move(state), pipe, std::move(onError), instanceCount, bufferSize, access);
}

std::unique_ptr<PipeQueue> CreateAnsweringPipeQueue(const std::filesystem::path& pipe,
                                                    PipeAnsweringHandler onRequest,
                                                    PipeErrorHandler onError,
                                                    unsigned instanceCount, std::size_t bufferSize,
                                                    PipeAccess access) {
  if (!onRequest) {
    errno = EINVAL;
    return nullptr;
  }
  auto state = std::make_unique<PipeQueueState>();
  state->onAnswering = std::move(onRequest);
  state->board = std::make_shared<PipeAnswerBoard>();
  return StartQueue(std::move(state), pipe, std::move(onError), instanceCount, bufferSize, access);
}

bool CallPipe(const std::filesystem::path& pipe, std::span<const std::uint8_t> request,
              int timeoutMs, std::span<std::uint8_t> reply, int replyTimeoutMs) {
  sockaddr_un address{};
  if (!MakeAddress(pipe, address)) {
    errno = EINVAL;
    return false;
  }
  // The service's sockets: a socket of anyone else there would take the request (and its
  // password) in the service's place.
  if (pipe.parent_path() == paths::RuntimeDir()) {
    struct stat st {};
    if (lstat(pipe.c_str(), &st) == 0 && !platform::IsTrustedRuntimeObject(st.st_uid)) return false;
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
  const auto replyDeadline =
      Clock::now() + std::chrono::milliseconds(replyTimeoutMs > 0 ? replyTimeoutMs : 0);
  auto msLeft = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(replyDeadline - Clock::now()).count();
  };

  int error = 0;
  ssize_t sent = -1;
  while ((sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL)) < 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    // The server's receive queue is full: wait for room, within the reply limit.
    const auto left = msLeft();
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  if (sent < 0) {
    error = errno == EAGAIN ? ETIMEDOUT : errno;
  } else if (!reply.empty()) {
    // The reply is awaited in a blocking receive with the time left as its limit. The
    // socket is switched to blocking while the server works on the request: these calls
    // cost the round trip nothing, where a poll would add one after the reply has come.
    ssize_t size = -1;
    if (fcntl(fd, F_SETFL, 0) != 0) {
      error = errno;
    } else {
      for (;;) {
        const auto left = msLeft();
        if (left <= 0) {
          errno = EAGAIN;
          break;
        }
        const timeval limit{static_cast<time_t>(left / 1000),
                            static_cast<suseconds_t>((left % 1000) * 1000)};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) break;
        size = recv(fd, reply.data(), reply.size(), MSG_TRUNC);
        if (size >= 0 || errno != EINTR) break;
      }
      if (size < 0) {
        // A reset is one more way of the server closing without a reply.
        error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT
                : errno == ECONNRESET                   ? EPIPE
                                                        : errno;
      } else if (size == 0) {
        error = EPIPE;  // the server closed without a reply
      } else if (static_cast<std::size_t>(size) > reply.size()) {
        error = EMSGSIZE;
      } else if (static_cast<std::size_t>(size) < reply.size()) {
        error = EBADMSG;
      }
    }
  }
  // Nothing is left pending after close: the transaction is synchronous, so no late
  // completion can write into the caller's buffers.
  connection.Reset();
  errno = error;
  return error == 0;
}

}  // namespace sdr::ipc
