#pragma once
// The service's side of the manual-synchronization queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipc/kvIpc.h"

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
                                                       PasswordGuard& passwords,
                                                       store::TSdrDataBase& db);
// The same for a request of this process's own user.
std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       SynchronizationTask& synchronization,
                                                       PasswordGuard& passwords,
                                                       store::TSdrDataBase& db);
void OnPipeError(int error, std::string_view operation, store::TSdrDataBase& db);

}  // namespace sdr::service
