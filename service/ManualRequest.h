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
#include "service/PasswordGuard.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class SynchronizationTask;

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
// in the order they came, and at most kChecksAtOnce users' at once. The next user is the
// one of the best standing (a right password last, then no record, then wrong ones in a
// row: PasswordGuard), among equals the one served longest ago. Suspects (wrong
// passwords in a row) share kSuspectChecksAtOnce checks, so a worker always remains for
// the others, however many users guess; each suspect's next check waits out the delay his
// wrong passwords earned, and he may have only one request waiting (a further one is
// answered 7 at once, unchecked). An attacker thus costs the others at most one hash at a
// time, and a user who gave the right password last waits for no guesser's check. The
// check of a suspect runs at the lowest priority (nice 19), so his hashes take processor
// time only when nobody else needs it; any other user's, which a person waits for, at
// nice -10, ahead of the machine's ordinary work (the run that follows runs at -20). How
// many requests can wait is bounded by the queue's instances (a waiting one keeps its
// own).
class ManualRequests {
 public:
  static constexpr int kChecksAtOnce = 2;
  static constexpr int kSuspectChecksAtOnce = 1;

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
  struct Choice {
    uid_t uid = 0;
    bool suspect = false;
  };
  // The next user to check (lock_ held): one with requests waiting, none under way and no
  // delay left; else nothing, with wake set to when a delay ends, if one does.
  std::optional<Choice> NextUser(PasswordGuard::Clock::time_point now,
                                 std::optional<PasswordGuard::Clock::time_point>& wake) const;
  // Answers 7 to all but the first of a suspect's waiting requests (lock_ held); the
  // answers are moved to sendLater, to be sent without the lock.
  void KeepOneOfSuspect(uid_t uid, std::vector<ipc::PipeAnswer>& sendLater);

  SynchronizationTask& synchronization_;
  PasswordGuard& passwords_;
  LineLimiter& lines_;
  store::TSdrDataBase& db_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<uid_t, std::deque<Pending>> waiting_;
  std::set<uid_t> checking_;
  int suspectsChecking_ = 0;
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
