#pragma once
// The service's side of the manual-synchronization queue.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/kvIpc.h"
#include "service/LineLimiter.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class SynchronizationTask;

// Wrong passwords per user: a user who gave kWrongPasswordsAllowed wrong ones within
// kWrongPasswordWindow is refused for kRefusal after the last, without the password
// being checked (the check is slow on purpose, and would be theirs to spend).
class PasswordGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWrongPasswordsAllowed = 3;
  static constexpr std::chrono::seconds kWrongPasswordWindow{60};
  static constexpr std::chrono::seconds kRefusal{30};

  bool Refused(uid_t uid, Clock::time_point now);
  // Whether the user gave a wrong password within the window.
  bool GaveWrong(uid_t uid, Clock::time_point now);
  // Notes a wrong password; true when it starts a refusal.
  bool NoteWrong(uid_t uid, Clock::time_point now);

 private:
  struct Record {
    std::deque<Clock::time_point> wrong;  // within the window, oldest first
    Clock::time_point refusedUntil{};
  };
  void Forget(Clock::time_point now);

  std::mutex lock_;
  std::map<uid_t, Record> records_;
};

// A request of exactly 512 bytes carries a password; a right one starts a run and waits
// for its result code, a wrong one gets 7, as does every request of a refused user. Any
// other size is logged and gets no reply. Wrong passwords and refusals are logged at most
// once a minute each (never the password).
// The run is the service's, the record of wrong passwords the queue's.
std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       const ipc::PipePeer& peer,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords, LineLimiter& lines,
                                                       store::TSdrDataBase& db);
// The same for a request of this process's own user.
std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords, LineLimiter& lines,
                                                       store::TSdrDataBase& db);

// The manual requests of the service's queue, answered off the queue's thread: the password
// check is slow on purpose (Argon2id, 64 MiB) and a right password waits for its run, so
// one user's check must never hold back another user's request. A refused user and a
// request of the wrong size are answered (or dropped) at once on the queue's thread,
// without a hash. The rest wait per user: one user's requests are checked one at a time,
// in the order they came, and at most kChecksAtOnce users' at once, the user served
// longest ago first. An attacker thus costs at most one hash at a time and
// kChecksAtOnce x 64 MiB in all, and the other users' checks run beside his. The check
// of a user who gave a wrong password within the minute runs at the lowest priority (nice
// 19), so his hashes take processor time only when nobody else needs it; any other
// user's, which a person waits for, at nice -10, ahead of the machine's ordinary work
// (the run that follows runs at -20). How many requests can
// wait is bounded by the queue's instances (a waiting one keeps its own).
class ManualRequests {
 public:
  static constexpr int kChecksAtOnce = 2;

  ManualRequests(SynchronizationTask& synchronization, PasswordGuard& passwords, LineLimiter& lines,
                 store::TSdrDataBase& db);
  // Close, then waits for the checks under way (and a run one of them waits for).
  ~ManualRequests();
  ManualRequests(const ManualRequests&) = delete;
  ManualRequests& operator=(const ManualRequests&) = delete;

  // On the queue's thread.
  void Take(std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
            ipc::PipeAnswer answer);
  // No further check starts; the requests still waiting end without a reply.
  void Close();

 private:
  struct Pending {
    std::vector<std::uint8_t> request;
    ipc::PipePeer peer;
    ipc::PipeAnswer answer;
  };
  void Work();
  // The calling worker thread's nice value.
  static void SetNice(int nice);
  static constexpr int kSuspectNice = 19;
  static constexpr int kWaitedNice = -10;
  // The next user to check (lock_ held): one with requests waiting and none under way.
  std::optional<uid_t> NextUser() const;

  SynchronizationTask& synchronization_;
  PasswordGuard& passwords_;
  LineLimiter& lines_;
  store::TSdrDataBase& db_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<uid_t, std::deque<Pending>> waiting_;
  std::set<uid_t> checking_;
  std::map<uid_t, std::uint64_t> lastTurn_;
  std::uint64_t turn_ = 0;
  // Whether a worker may lower its priority (it must be able to come back to 0) and
  // raise it to kWaitedNice: root, or the unit's LimitNICE.
  bool mayLower_ = false;
  bool mayRaise_ = false;
  std::vector<std::thread> workers_;
};

void OnPipeError(int error, std::string_view operation, LineLimiter& lines, ServiceLog& log,
                 store::TSdrDataBase& db);

}  // namespace sdr::service
