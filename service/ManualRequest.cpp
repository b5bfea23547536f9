#include "service/ManualRequest.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "common/SystemMessage.h"
#include "common/Unicode.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "service/DatabaseFile.h"
#include "service/LineLimiter.h"
#include "service/LogEvent.h"
#include "service/Synchronization.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

std::string Client(const ipc::PipePeer& peer) {
  return "user " + std::to_string(peer.uid) + " (process " + std::to_string(peer.pid) + ")";
}

std::vector<std::uint8_t> Reply(std::int32_t code) {
  const auto reply = ipc::EncodeSyncReply(code);
  return {reply.begin(), reply.end()};
}

}  // namespace

namespace {

// What the queue's thread decides alone, without a hash.
enum class Admission { Drop, Refused, Check };

Admission Admit(std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
                PasswordGuard& passwords, LineLimiter& lines, ServiceLog& log,
                store::TSdrDataBase& db) {
  if (request.size() != ipc::kPasswordRequestSize) {
    lines.Log("IPC wrong request",
              "IPC: wrong request " + std::to_string(request.size()) + " bytes", log, db);
    return Admission::Drop;
  }
  return passwords.Refused(peer.uid, PasswordGuard::Clock::now()) ? Admission::Refused
                                                                  : Admission::Check;
}

// The password check and, for a right one, the run; the result code.
std::int32_t CheckAndRun(std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
                         SynchronizationTask& synchronization, PasswordGuard& passwords,
                         LineLimiter& lines, store::TSdrDataBase& db) {
  ServiceLog& log = synchronization.Log();
  // A refusal may have begun while the request waited.
  if (passwords.Refused(peer.uid, PasswordGuard::Clock::now())) {
    return ipc::kSyncResultWrongPassword;
  }
  std::int32_t code = ipc::kSyncResultWrongPassword;
  const auto password = ipc::DecodePasswordRequest(request);
  const auto text = password ? Utf16ToUtf8(*password) : std::nullopt;
  try {
    // The password is the one of the file at the database's path, also when that file
    // was replaced a moment ago.
    FollowDatabaseFile(log, db);
    // The stored form is a salted hash, compared in constant time.
    if (text && db.CheckManualPassword(*text)) {
      passwords.NoteRight(peer.uid, PasswordGuard::Clock::now());
      code = synchronization.Start(true, db);
    } else {
      lines.Log("IPC wrong password",
                "IPC: wrong password for the manual synchronization from " + Client(peer), log, db);
      if (passwords.NoteWrong(peer.uid, PasswordGuard::Clock::now())) {
        lines.Log("IPC refused",
                  "IPC: " + Client(peer) + " refused for " +
                      std::to_string(PasswordGuard::kRefusal.count()) + " s after " +
                      std::to_string(PasswordGuard::kWrongPasswordsAllowed) +
                      " wrong passwords within a minute",
                  log, db);
      }
    }
  } catch (const std::exception& error) {
    // The caller learns that nothing started; the queue serves the next request.
    lines.Log("IPC failure", std::string("IPC: ") + error.what(), log, db);
    code = kSyncNotStarted;
  }
  return code;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       const ipc::PipePeer& peer,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords, LineLimiter& lines,
                                                       store::TSdrDataBase& db) {
  switch (Admit(request, peer, passwords, lines, synchronization.Log(), db)) {
    case Admission::Drop:
      return std::nullopt;
    case Admission::Refused:
      return Reply(ipc::kSyncResultWrongPassword);
    case Admission::Check:
      break;
  }
  return Reply(CheckAndRun(request, peer, synchronization, passwords, lines, db));
}

ManualRequests::ManualRequests(SynchronizationTask& synchronization, PasswordGuard& passwords,
                               LineLimiter& lines, store::TSdrDataBase& db)
    : synchronization_(synchronization), passwords_(passwords), lines_(lines), db_(db) {
  rlimit nice{};
  // RLIMIT_NICE r allows nice values down to 20 - r; root may set any.
  const bool root = geteuid() == 0;
  const bool limit = getrlimit(RLIMIT_NICE, &nice) == 0;
  mayLower_ = root || (limit && nice.rlim_cur >= 20);
  mayRaise_ = root || (limit && nice.rlim_cur >= 20 - kWaitedNice);
  try {
    for (int i = 0; i < kChecksAtOnce; ++i) workers_.emplace_back([this] { Work(); });
  } catch (...) {
    Close();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

ManualRequests::~ManualRequests() {
  Close();
  for (std::thread& worker : workers_) worker.join();
}

void ManualRequests::Close() {
  std::map<uid_t, std::deque<Pending>> left;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    left.swap(waiting_);
  }
  changed_.notify_all();
  // left ends here, outside the lock: each answer closes its connection.
}

void ManualRequests::Take(std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
                          ipc::PipeAnswer answer) {
  switch (Admit(request, peer, passwords_, lines_, synchronization_.Log(), db_)) {
    case Admission::Drop:
      return;  // the answer ends the connection without a reply
    case Admission::Refused:
      answer.Send(Reply(ipc::kSyncResultWrongPassword));
      return;
    case Admission::Check:
      break;
  }
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    // A suspect's one request at a time: he waits for his check, a person does not send
    // another meanwhile.
    const bool busy = waiting_.contains(peer.uid) || checking_.contains(peer.uid);
    if (!busy || passwords_.StandingOf(peer.uid, PasswordGuard::Clock::now()) !=
                     PasswordGuard::Standing::Suspect) {
      waiting_[peer.uid].push_back(Pending{
          std::vector<std::uint8_t>(request.begin(), request.end()), peer, std::move(answer)});
      changed_.notify_one();
      return;
    }
  }
  answer.Send(Reply(ipc::kSyncResultWrongPassword));
}

std::optional<ManualRequests::Choice> ManualRequests::NextUser(
    PasswordGuard::Clock::time_point now,
    std::optional<PasswordGuard::Clock::time_point>& wake) const {
  std::optional<Choice> next;
  PasswordGuard::Standing nextStanding{};
  std::uint64_t nextTurn = 0;
  for (const auto& [uid, requests] : waiting_) {
    if (checking_.contains(uid)) continue;
    const PasswordGuard::Standing standing = passwords_.StandingOf(uid, now);
    const bool suspect = standing == PasswordGuard::Standing::Suspect;
    if (suspect) {
      if (suspectsChecking_ >= kSuspectChecksAtOnce) continue;  // a check's end wakes us
      const auto due = passwords_.NextCheck(uid, now);
      if (due > now) {
        if (!wake || due < *wake) wake = due;
        continue;
      }
    }
    const auto found = lastTurn_.find(uid);
    const std::uint64_t turn = found == lastTurn_.end() ? 0 : found->second;
    if (!next || standing < nextStanding || (standing == nextStanding && turn < nextTurn)) {
      next = Choice{uid, suspect};
      nextStanding = standing;
      nextTurn = turn;
    }
  }
  return next;
}

void ManualRequests::KeepOneOfSuspect(uid_t uid, std::vector<ipc::PipeAnswer>& sendLater) {
  const auto found = waiting_.find(uid);
  if (found == waiting_.end() || found->second.size() < 2 ||
      passwords_.StandingOf(uid, PasswordGuard::Clock::now()) != PasswordGuard::Standing::Suspect) {
    return;
  }
  while (found->second.size() > 1) {
    sendLater.push_back(std::move(found->second.back().answer));
    found->second.pop_back();
  }
}

void ManualRequests::Work() {
  for (;;) {
    std::optional<Pending> job;
    bool suspect = false;
    {
      std::unique_lock guard(lock_);
      std::optional<Choice> choice;
      for (;;) {
        if (closed_) return;
        std::optional<PasswordGuard::Clock::time_point> wake;
        choice = NextUser(PasswordGuard::Clock::now(), wake);
        if (choice) break;
        if (wake) {
          changed_.wait_until(guard, *wake);
        } else {
          changed_.wait(guard);
        }
      }
      auto found = waiting_.find(choice->uid);
      job.emplace(std::move(found->second.front()));
      found->second.pop_front();
      if (found->second.empty()) waiting_.erase(found);
      checking_.insert(choice->uid);
      suspect = choice->suspect;
      if (suspect) ++suspectsChecking_;
      lastTurn_[choice->uid] = ++turn_;
      // The turns of users with nothing waiting are forgotten once there are many.
      if (lastTurn_.size() > 4 * ipc::kMaxPipeInstances) {
        std::erase_if(lastTurn_, [&](const auto& entry) {
          return !waiting_.contains(entry.first) && !checking_.contains(entry.first);
        });
      }
    }
    // The check of a suspect user yields to everything else; another user's, which a
    // person waits for, goes before the machine's ordinary work, as the run after it does.
    const bool moved = suspect ? mayLower_ : mayRaise_;
    if (moved) SetNice(suspect ? kSuspectNice : kWaitedNice);
    std::int32_t code = kSyncNotStarted;
    try {
      code = CheckAndRun(job->request, job->peer, synchronization_, passwords_, lines_, db_);
    } catch (...) {
      // Only a log line that could not be made gets here; the caller learns nothing started.
    }
    if (moved) SetNice(0);
    std::vector<ipc::PipeAnswer> refused;
    {
      std::lock_guard guard(lock_);
      checking_.erase(job->peer.uid);
      if (suspect) --suspectsChecking_;
      // A user who has just become a suspect keeps one request waiting, like any suspect.
      KeepOneOfSuspect(job->peer.uid, refused);
    }
    // Answered once the check no longer counts as under way: the user's next request,
    // sent as soon as he has this answer, is not one too many.
    job->answer.Send(Reply(code));
    for (ipc::PipeAnswer& answer : refused) answer.Send(Reply(ipc::kSyncResultWrongPassword));
    // The user's next request may go now, on any worker, and so may another suspect's.
    changed_.notify_all();
  }
}

std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords, LineLimiter& lines,
                                                       store::TSdrDataBase& db) {
  return OnPipeRequest(request, ipc::PipePeer{getpid(), getuid(), getgid()}, synchronization,
                       passwords, lines, db);
}

void ManualRequests::SetNice(int nice) {
  // Failing, the check runs at the priority it has: slower or faster, never wrong.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

void OnPipeError(int error, std::string_view operation, LineLimiter& lines, ServiceLog& log,
                 store::TSdrDataBase& db) {
  lines.Log("IPC " + std::string(operation) + std::to_string(error),
            "IPC " + std::string(operation) + ": " + sdr::SystemMessage(error), log, db);
}

}  // namespace sdr::service
