// What the manual queue makes of one user's passwords over time: the delays wrong ones in
// a row earn, the three-in-a-minute refusal, and the standing that orders the checks.
// Times are given, so hours pass in no time.

#include "service/PasswordGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace sdr::service {
namespace {

using Standing = PasswordGuard::Standing;
using Seconds = std::chrono::duration<double>;

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

struct Note {
  double at;  // seconds from the start
  bool right;
};

// What is asked at a time: the standing, whether a request is refused at once, and how
// many seconds after that time the next check may run.
struct Ask {
  double at;
  Standing standing;
  bool refused;
  double nextCheckIn;
};

struct GuardCase {
  const char* name;
  std::vector<Note> notes;
  std::vector<Ask> asks;
};

void PrintTo(const GuardCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<Note> WrongEvery(double seconds, int count) {
  std::vector<Note> notes;
  for (int i = 0; i < count; ++i) notes.push_back({i * seconds, false});
  return notes;
}

class PasswordGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(PasswordGuardTest, StandingRefusalAndNextCheck) {
  const auto start = PasswordGuard::Clock::now();
  const auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<PasswordGuard::Clock::duration>(Seconds(seconds));
  };
  PasswordGuard guard;
  for (const Note& note : GetParam().notes) {
    if (note.right) {
      guard.NoteRight(kUser, at(note.at));
    } else {
      guard.NoteWrong(kUser, at(note.at));
    }
  }
  for (const Ask& ask : GetParam().asks) {
    SCOPED_TRACE("at " + std::to_string(ask.at) + " s");
    EXPECT_EQ(ask.standing, guard.StandingOf(kUser, at(ask.at)));
    EXPECT_EQ(ask.refused, guard.Refused(kUser, at(ask.at)));
    EXPECT_NEAR(ask.nextCheckIn, Seconds(guard.NextCheck(kUser, at(ask.at)) - at(ask.at)).count(),
                1e-6);
    EXPECT_EQ(Standing::Unknown, guard.StandingOf(kOther, at(ask.at))) << "another user";
    EXPECT_FALSE(guard.Refused(kOther, at(ask.at))) << "another user";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, PasswordGuardTest,
    ::testing::Values(
        GuardCase{"NoRecord", {}, {{0, Standing::Unknown, false, 0}}},
        GuardCase{"OneWrongWaitsASecond",
                  {{0, false}},
                  {{0.5, Standing::Suspect, false, 0.5}, {1.5, Standing::Suspect, false, 0}}},
        GuardCase{"TheSecondInARowWaitsTwo",
                  {{0, false}, {10, false}},
                  {{10, Standing::Suspect, false, 2}}},
        // The refusal of old: three within a minute, 30 s after the last, whatever the delay.
        GuardCase{"ThreeWithinAMinuteAreRefusedForThirtySeconds",
                  WrongEvery(10, 3),
                  {{20, Standing::Suspect, true, 4},
                   {49.9, Standing::Suspect, true, 0},
                   {50.1, Standing::Suspect, false, 0}}},
        // Spread out, so no refusal of old: the fourth in a row costs 8 s, and a request
        // that would wait more than 4 s of it is refused at once.
        GuardCase{"TheFourthInARowWaitsEightAndIsRefusedWhileMoreThanFourAreLeft",
                  WrongEvery(100, 4),
                  {{301, Standing::Suspect, true, 7}, {305, Standing::Suspect, false, 3}}},
        GuardCase{"TheDelayStopsAtFifteenMinutes",
                  WrongEvery(1000, 12),
                  {{11000, Standing::Suspect, true, 900}}},
        GuardCase{"ARightPasswordEndsTheWrongOnesAndVouches",
                  {{0, false}, {5, false}, {8, true}},
                  {{8, Standing::Vouched, false, 0}}},
        GuardCase{"AWrongOneAfterARightOneStartsOver",
                  {{0, false}, {5, false}, {8, true}, {70, false}},
                  {{70, Standing::Suspect, false, 1}}},
        GuardCase{"WrongOnesAreForgottenAnHourAfterTheLast",
                  WrongEvery(1, 1),
                  {{3599, Standing::Suspect, false, 0}, {3601, Standing::Unknown, false, 0}}},
        GuardCase{"ARightPasswordVouchesForADay",
                  {{0, true}},
                  {{86399, Standing::Vouched, false, 0}, {86401, Standing::Unknown, false, 0}}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sdr::service
