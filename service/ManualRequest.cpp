#include "service/ManualRequest.h"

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

bool PasswordGuard::Refused(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  const auto found = records_.find(uid);
  return found != records_.end() && now < found->second.refusedUntil;
}

bool PasswordGuard::NoteWrong(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  Forget(now);
  Record& record = records_[uid];
  record.wrong.push_back(now);
  if (static_cast<int>(record.wrong.size()) < kWrongPasswordsAllowed) return false;
  const bool starts = now >= record.refusedUntil;
  record.refusedUntil = now + kRefusal;
  return starts;
}

// Keeps only what can still matter: wrong passwords within the window, refusals running.
void PasswordGuard::Forget(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    std::deque<Clock::time_point>& wrong = it->second.wrong;
    while (!wrong.empty() && now - wrong.front() >= kWrongPasswordWindow) wrong.pop_front();
    if (wrong.empty() && now >= it->second.refusedUntil) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       const ipc::PipePeer& peer,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords,
                                                       store::TSdrDataBase& db) {
  if (request.size() != ipc::kPasswordRequestSize) {
    ServiceLines().Log("IPC wrong request",
                       "IPC: wrong request " + std::to_string(request.size()) + " bytes", db);
    return std::nullopt;
  }
  const auto now = PasswordGuard::Clock::now();
  if (passwords.Refused(peer.uid, now)) return Reply(ipc::kSyncResultWrongPassword);
  std::int32_t code = ipc::kSyncResultWrongPassword;
  const auto password = ipc::DecodePasswordRequest(request);
  const auto text = password ? Utf16ToUtf8(*password) : std::nullopt;
  try {
    // The password is the one of the file at the database's path, also when that file
    // was replaced a moment ago.
    FollowDatabaseFile(db);
    // The stored form is a salted hash, compared in constant time.
    if (text && db.CheckManualPassword(*text)) {
      code = synchronization.Start(true, db);
    } else {
      ServiceLines().Log("IPC wrong password",
                         "IPC: wrong password for the manual synchronization from " + Client(peer),
                         db);
      if (passwords.NoteWrong(peer.uid, PasswordGuard::Clock::now())) {
        ServiceLines().Log("IPC refused",
                           "IPC: " + Client(peer) + " refused for " +
                               std::to_string(PasswordGuard::kRefusal.count()) + " s after " +
                               std::to_string(PasswordGuard::kWrongPasswordsAllowed) +
                               " wrong passwords within a minute",
                           db);
      }
    }
  } catch (const std::exception& error) {
    // The caller learns that nothing started; the queue serves the next request.
    ServiceLines().Log("IPC failure", std::string("IPC: ") + error.what(), db);
    code = kSyncNotStarted;
  }
  return Reply(code);
}

std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords,
                                                       store::TSdrDataBase& db) {
  return OnPipeRequest(request, ipc::PipePeer{getpid(), getuid(), getgid()}, synchronization,
                       passwords, db);
}

void OnPipeError(int error, std::string_view operation, store::TSdrDataBase& db) {
  ServiceLines().Log("IPC " + std::string(operation) + std::to_string(error),
                     "IPC " + std::string(operation) + ": " + sdr::SystemMessage(error), db);
}

}  // namespace sdr::service
