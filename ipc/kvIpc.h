#pragma once
// A small request/response mechanism between processes. A pipe queue is one thread that
// serves a Unix SOCK_SEQPACKET socket (message boundaries kept): it accepts up to
// instanceCount clients at once, reads one whole request from whichever is ready, hands
// it to the request handler, sends the handler's reply if there is one and disconnects.
// Requests are served strictly one at a time; among the ready ones, the request of the
// user (by the kernel's peer credentials) served longest ago goes first, so that one
// user's stream of requests cannot hold back another's. An idle queue waits in accept()
// itself and serves the client that woke it at once, as a plain server would: it came
// first, and whoever connected meanwhile is chosen among by turns after it.
// A queue made with an answering handler hands each request on with a PipeAnswer instead:
// the handler returns at once, and the reply is sent later from any thread, so that a slow
// answer (a password hash, a synchronization run) holds back nobody else's request.
// CallPipe is the client: connect (waiting for a free instance at most the time-out),
// send one request, optionally receive one reply within a second time-out.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace sdr::ipc {

inline constexpr unsigned kMaxPipeInstances = 63;
// A connection that has not delivered a whole request this long after it was accepted is
// dropped ("ReadPipe", ETIMEDOUT): the socket is open to every local user, and idle
// connections must not hold the instances.
inline constexpr int kRequestArrivalLimitMs = 3000;
// One user (uid) holds at most this many connections at once; a further one makes room
// by dropping that user's oldest. The other users always find free instances.
inline constexpr unsigned kMaxConnectionsPerUser = 8;
// How long CallPipe waits for the reply once the request is sent: the service's handler
// waits up to 30 s for its run, and one request may be ahead of ours.
inline constexpr int kDefaultReplyTimeoutMs = 65000;

// The client of a request as the kernel tells it: the credentials it sent the request
// with, or (when the queue had to choose between users first) those it connected with.
struct PipePeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Called on the queue thread with every non-empty request; returns the reply, or
// nullopt (or an empty vector) for none.
using PipeRequestHandler =
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
// The same, told who sent the request.
using PipePeerRequestHandler = std::function<std::optional<std::vector<std::uint8_t>>(
    std::span<const std::uint8_t>, const PipePeer&)>;
// Called on the queue thread with errno and the failed operation: "SecurityDescriptorForAll",
// "CreateNamedPipe", "ConnectNamedPipe", "ReadPipe", "WritePipe", "DisconnectNamedPipe",
// "WaitForMultipleObjects", "Except" (the thread ends after these), and "HandleRequest"
// (the request handler threw; that client gets no reply, the queue serves on).
using PipeErrorHandler = std::function<void(int error, std::string_view operation)>;

struct PipeAnswerBoard;

// The reply to one request of an answering queue, owned by whoever answers it. Until Send
// or its destruction, the client's connection keeps its instance (it counts for its user's
// share and is never dropped as idle). Destroyed without a Send, it ends the connection
// without a reply (the client sees EPIPE).
class PipeAnswer {
 public:
  PipeAnswer() = default;
  PipeAnswer(platform::UniqueFd fd, std::shared_ptr<PipeAnswerBoard> board, std::uint64_t ticket);
  ~PipeAnswer();
  PipeAnswer(PipeAnswer&&) noexcept = default;
  PipeAnswer& operator=(PipeAnswer&& other) noexcept;
  PipeAnswer(const PipeAnswer&) = delete;
  PipeAnswer& operator=(const PipeAnswer&) = delete;

  // Sends the reply (nothing when empty) and ends the connection; once only.
  void Send(std::span<const std::uint8_t> reply);

 private:
  void Finish(int error) noexcept;

  platform::UniqueFd fd_;
  std::shared_ptr<PipeAnswerBoard> board_;
  std::uint64_t ticket_ = 0;
};

// Called on the queue thread with every non-empty request; answers now or later.
using PipeAnsweringHandler =
    std::function<void(std::span<const std::uint8_t>, const PipePeer&, PipeAnswer)>;

enum class PipeAccess {
  Everyone,  // socket mode 0666: any local user may call
  Owner,     // socket mode 0600: only the owner (per-session objects)
};

struct PipeQueueState;

// A running queue; destroying it sets the queue's stop and waits without limit until
// its thread ended (a running handler finishes and its reply is sent first), then
// removes the socket. An answer still held elsewhere can still be sent: its connection
// lives on in it.
class PipeQueue {
 public:
  explicit PipeQueue(std::unique_ptr<PipeQueueState> state);
  ~PipeQueue();
  PipeQueue(const PipeQueue&) = delete;
  PipeQueue& operator=(const PipeQueue&) = delete;

 private:
  std::unique_ptr<PipeQueueState> state_;
};

// Starts the queue on the socket path. Returns nothing with errno = EINVAL when
// instanceCount is 0 or above 63, bufferSize is 0 or a handler is missing. Returns once
// the thread has either started listening or failed; failures of the thread (e.g. the
// path is served by another live process: EADDRINUSE) go to the error handler only, as
// "CreateNamedPipe" / "SecurityDescriptorForAll", and the thread ends. A handler that
// throws is reported as "HandleRequest" and the queue serves the next request.
// bufferSize is the first read size; longer requests are still read whole.
std::unique_ptr<PipeQueue> CreatePipeQueue(const std::filesystem::path& pipe,
                                           PipePeerRequestHandler onRequest,
                                           PipeErrorHandler onError, unsigned instanceCount,
                                           std::size_t bufferSize, PipeAccess access);
std::unique_ptr<PipeQueue> CreatePipeQueue(const std::filesystem::path& pipe,
                                           PipeRequestHandler onRequest, PipeErrorHandler onError,
                                           unsigned instanceCount, std::size_t bufferSize,
                                           PipeAccess access);

// The same with an answering handler. A failed send of a later reply is reported as
// "WritePipe" on the queue thread.
std::unique_ptr<PipeQueue> CreateAnsweringPipeQueue(const std::filesystem::path& pipe,
                                                    PipeAnsweringHandler onRequest,
                                                    PipeErrorHandler onError,
                                                    unsigned instanceCount, std::size_t bufferSize,
                                                    PipeAccess access);

// One transaction. timeoutMs bounds the wait for a free instance (0 = 50 ms);
// replyTimeoutMs bounds the rest (sending the request and waiting for the reply), so the
// whole call ends within the sum. reply.size() == 0: no reply is awaited. True with
// errno = 0 on success; false with errno:
//   ENOENT     nobody serves the pipe (also a stale socket)
//   ETIMEDOUT  no free instance within the time-out, or no reply within replyTimeoutMs
//   EPIPE      the server closed without a reply
//   EMSGSIZE   the reply is longer than reply.size() (reply holds its first bytes)
//   EBADMSG    the reply is shorter than reply.size()
//   EINVAL     the path does not fit a socket address
bool CallPipe(const std::filesystem::path& pipe, std::span<const std::uint8_t> request,
              int timeoutMs, std::span<std::uint8_t> reply,
              int replyTimeoutMs = kDefaultReplyTimeoutMs);

}  // namespace sdr::ipc
