#pragma once
// What the manual queue remembers of each user's passwords: the wrong ones, the refusals
// they earned, and whether the user's last check was right. Any local user may send a
// password, and each check costs a slow hash (Argon2id, 64 MiB).

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

namespace sdr::service {

class PasswordGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // A user who gave kWrongPasswordsAllowed wrong ones within kWrongPasswordWindow is
  // refused for kRefusal after the last, without the password being checked.
  static constexpr int kWrongPasswordsAllowed = 3;
  static constexpr std::chrono::seconds kWrongPasswordWindow{60};
  static constexpr std::chrono::seconds kRefusal{30};
  // After the n-th wrong password in a row, the user's next check waits until
  // kFirstDelay x 2^(n-1) after it, kLongestDelay at most: a guesser's cost doubles with
  // each guess, a person who mistyped once barely notices. A request that would wait
  // longer than kLongestHold is refused at once instead of holding its connection.
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{900};
  static constexpr std::chrono::seconds kLongestHold{4};
  // Wrong passwords in a row are forgotten this long after the last; a right one ends them.
  static constexpr std::chrono::hours kStreakMemory{1};
  // How long a right password vouches for its user.
  static constexpr std::chrono::hours kRightMemory{24};

  // Whose check goes first: a user whose last check was right, then one with no record,
  // then one with wrong passwords in a row (a suspect).
  enum class Standing { Vouched, Unknown, Suspect };

  // In a refusal, or the user's next check is more than kLongestHold away.
  bool Refused(uid_t uid, Clock::time_point now);
  Standing StandingOf(uid_t uid, Clock::time_point now);
  // When the user's next check may run (now when nothing holds it back).
  Clock::time_point NextCheck(uid_t uid, Clock::time_point now);
  // Notes a wrong password; true when it starts a refusal.
  bool NoteWrong(uid_t uid, Clock::time_point now);
  // Notes a right password: the wrong ones in a row are over.
  void NoteRight(uid_t uid, Clock::time_point now);

 private:
  struct Record {
    std::deque<Clock::time_point> wrong;  // within the window, oldest first
    Clock::time_point refusedUntil{};
    int inARow = 0;  // wrong passwords since the last right one, within kStreakMemory
    Clock::time_point lastWrong{};
    bool right = false;  // a right password within kRightMemory, the last check
    Clock::time_point lastRight{};
  };
  static bool Suspect(const Record& record, Clock::time_point now);
  static Clock::time_point NextCheck(const Record& record, Clock::time_point now);
  void Forget(Clock::time_point now);

  std::mutex lock_;
  std::map<uid_t, Record> records_;
};

}  // namespace sdr::service
