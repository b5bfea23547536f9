/*
 * Callers ask Refused, StandingOf or NextCheck before hashing a password, then report the outcome
 * through NoteWrong or NoteRight. All of them share records_ under lock_. Only the two Note
 * methods call Forget, so the readers recheck expiry themselves against now.
 */
#include "service/PasswordGuard.h"

#include <algorithm>

namespace sdr::service {

bool PasswordGuard::Suspect(const Record& record, Clock::time_point now) {
  return record.inARow > 0 && now - record.lastWrong < kStreakMemory;
}

PasswordGuard::Clock::time_point PasswordGuard::NextCheck(const Record& record,
                                                          Clock::time_point now) {
  if (!Suspect(record, now)) return now;
  // Example: inARow 3 gives 2 doublings, so the delay is 4 s after lastWrong; from inARow 11 on
  // the cap of 10 keeps the shift small and the 900 s limit applies.
  const int doublings = std::min(record.inARow - 1, 10);  // 2^10 s is beyond the longest
  const auto delay = std::min<Clock::duration>(kFirstDelay * (1 << doublings), kLongestDelay);
  return std::max(now, record.lastWrong + delay);
}

bool PasswordGuard::Refused(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  const auto found = records_.find(uid);
  if (found == records_.end()) return false;
  // Example: inARow 4 means 8 s after lastWrong; one second later the wait is 7 s, above
  // kLongestHold, so the request is refused. With inARow 3 the wait at lastWrong is exactly 4 s,
  // which is not refused.
  return now < found->second.refusedUntil || NextCheck(found->second, now) - now > kLongestHold;
}

PasswordGuard::Standing PasswordGuard::StandingOf(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  const auto found = records_.find(uid);
  if (found == records_.end()) return Standing::Unknown;
  const Record& record = found->second;
  if (Suspect(record, now)) return Standing::Suspect;
  return record.right && now - record.lastRight < kRightMemory ? Standing::Vouched
                                                               : Standing::Unknown;
}

PasswordGuard::Clock::time_point PasswordGuard::NextCheck(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  const auto found = records_.find(uid);
  return found == records_.end() ? now : NextCheck(found->second, now);
}

bool PasswordGuard::NoteWrong(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  Forget(now);
  Record& record = records_[uid];
  record.wrong.push_back(now);
  // Suspect still sees the previous lastWrong here, so the streak continues only if that wrong
  // password was within kStreakMemory; lastWrong must be updated after.
  record.inARow = Suspect(record, now) ? record.inARow + 1 : 1;
  record.lastWrong = now;
  record.right = false;
  if (static_cast<int>(record.wrong.size()) < kWrongPasswordsAllowed) return false;
  // Each wrong password at or past the limit extends the refusal, but only one that found no
  // refusal running reports a start.
  const bool starts = now >= record.refusedUntil;
  record.refusedUntil = now + kRefusal;
  return starts;
}

void PasswordGuard::NoteRight(uid_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  Forget(now);
  Record& record = records_[uid];
  record.inARow = 0;
  record.right = true;
  record.lastRight = now;
}

// Keeps only what can still matter: wrong passwords within the window, refusals running,
// wrong ones in a row, a right one that still vouches.
void PasswordGuard::Forget(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    Record& record = it->second;
    // The deque is oldest first, so popping from the front removes exactly the expired entries.
    while (!record.wrong.empty() && now - record.wrong.front() >= kWrongPasswordWindow) {
      record.wrong.pop_front();
    }
    if (!Suspect(record, now)) record.inARow = 0;
    if (record.right && now - record.lastRight >= kRightMemory) record.right = false;
    if (record.wrong.empty() && now >= record.refusedUntil && record.inARow == 0 && !record.right) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sdr::service
