// The service's manual requests with many local users at once, each a real process of its
// own numeric uid (root only): who is checked first when guessers crowd the queue.

#include "service/ManualRequest.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/Paths.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "service/LogEvent.h"
#include "service/SyncRecord.h"
#include "service/Synchronization.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

constexpr const char* kPassword = "the-right-one";
constexpr uid_t kVictim = 60200;
constexpr uid_t kFirstGuesser = 60201;
constexpr int kGuessers = 20;

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What one request's process saw, on the monotonic clock all processes share.
struct Answer {
  uid_t uid = 0;
  std::int64_t sentNs = 0;
  std::int64_t answeredNs = 0;
  std::int32_t code = -1;
};

// The service's manual queue on a private root with an empty server list, so a right
// password ends its run at once (2, nothing to start) and a wrong one gets 7.
class ManualRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    setenv("SUNDREL_CLOCK", "simulated:0", 1);
    std::filesystem::create_directories(paths::RuntimeDir());
    std::filesystem::create_directories(paths::DataDir());
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(paths::RuntimeDir(), std::filesystem::perms(0755));
    db_ = std::make_unique<store::TSdrDataBase>();
    db_->WithConnection([](store::sqlite::Connection& c) { c.Exec("DELETE FROM NtpServer"); },
                        true);
    db_->SetManualPassword(kPassword);
    statusEvent_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    ASSERT_NE(nullptr, statusEvent_);
    requests_ = std::make_unique<ManualRequests>(sync_, passwords_, limiter_, *db_);
    queue_ = ipc::CreateAnsweringPipeQueue(
        ipc::ManualSyncPipePath(),
        [this](std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
               ipc::PipeAnswer answer) { requests_->Take(request, peer, std::move(answer)); },
        {}, ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Everyone);
    ASSERT_NE(nullptr, queue_);
    ASSERT_EQ(0, pipe2(sent_, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(answers_, O_CLOEXEC));
  }
  void TearDown() override {
    queue_.reset();
    requests_.reset();
    if (db_) sync_.Stop(*db_);
    for (const int fd : {sent_[0], sent_[1], answers_[0], answers_[1]}) {
      if (fd >= 0) close(fd);
    }
    unsetenv("SUNDREL_CLOCK");
  }

  // Starts a process of the user that sends the password, says so on the sent pipe (one
  // byte), waits for the answer and writes it to the answers pipe.
  void Send(uid_t uid, const std::string& password) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child != 0) {
      children_.push_back(child);
      return;
    }
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    Answer answer{uid, 0, 0, -1};
    const auto request = ipc::EncodePasswordRequest(password);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ipc::ManualSyncPipePath().c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request->data(), request->size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request->size())) {
      _exit(101);
    }
    answer.sentNs = MonotonicNs();
    const char byte = 's';
    if (write(sent_[1], &byte, 1) != 1) _exit(102);
    std::array<std::uint8_t, ipc::kSyncReplySize> reply{};
    if (recv(fd, reply.data(), reply.size(), 0) == static_cast<ssize_t>(reply.size())) {
      answer.code = ipc::DecodeSyncReply(reply).value_or(-1);
    }
    answer.answeredNs = MonotonicNs();
    _exit(write(answers_[1], &answer, sizeof answer) == sizeof answer ? 0 : 103);
  }
  // Waits until count processes have sent their requests.
  void AwaitSent(int count) {
    for (int i = 0; i < count; ++i) {
      char byte = 0;
      ASSERT_EQ(1, read(sent_[0], &byte, 1)) << "a process could not send";
    }
  }
  Answer NextAnswer() {
    Answer answer;
    EXPECT_EQ(static_cast<ssize_t>(sizeof answer), read(answers_[0], &answer, sizeof answer));
    return answer;
  }
  // Waits for every process started so far; true when each ended well.
  bool AwaitChildren() {
    bool good = true;
    for (const pid_t child : children_) {
      int status = 0;
      good = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             good;
    }
    children_.clear();
    return good;
  }
  // One wrong password from each guesser, all at once; returns when all are answered.
  void EveryGuesserGuessesOnce() {
    for (int i = 0; i < kGuessers; ++i) Send(kFirstGuesser + i, "guess-" + std::to_string(i));
    AwaitSent(kGuessers);
    for (int i = 0; i < kGuessers; ++i) EXPECT_EQ(kSyncWrongPassword, NextAnswer().code);
    ASSERT_TRUE(AwaitChildren());
  }

  test::TempRoot root_;
  std::unique_ptr<store::TSdrDataBase> db_;
  std::unique_ptr<ipc::NamedEvent> statusEvent_;
  SyncRecords records_;
  ServiceLog log_;
  SynchronizationTask sync_{records_, log_};
  PasswordGuard passwords_;
  LineLimiter limiter_;
  std::unique_ptr<ManualRequests> requests_;
  std::unique_ptr<ipc::PipeQueue> queue_;
  int sent_[2] = {-1, -1};
  int answers_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// A user with a wrong password last has one request checked at a time: a second one sent
// meanwhile is answered 7 at once, unchecked, even with the right password, so that a
// guesser cannot hold the queue's instances with requests waiting for their turn.
TEST_F(ManualRequestTest, ASuspectHasOneRequestAtATime) {
  Send(kVictim, "a-typo");
  AwaitSent(1);
  ASSERT_EQ(kSyncWrongPassword, NextAnswer().code);
  ASSERT_TRUE(AwaitChildren());
  // Past the delay of the wrong one, two at once.
  std::this_thread::sleep_for(PasswordGuard::kFirstDelay + std::chrono::milliseconds(200));
  Send(kVictim, kPassword);
  Send(kVictim, kPassword);
  AwaitSent(2);
  std::vector<std::int32_t> codes{NextAnswer().code, NextAnswer().code};
  ASSERT_TRUE(AwaitChildren());
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ((std::vector<std::int32_t>{kSyncNotStarted, kSyncWrongPassword}), codes)
      << "one checked and right, one refused unchecked";
}

// Twenty users' wrong passwords wait for their checks when a user whose last password was
// right asks: his check comes next, however long ago the guessers were served (never, or
// before him) and whether they guessed before. Counted in turns, not seconds: of the
// guessers' checks, only those already under way (kChecksAtOnce) and the two or so the
// other worker finishes beside his may be answered while he waits, with one or two more
// for processes that note their answer late on a busy machine; all the others (about 18
// of the 19 when the guessers went first) come after his.
struct CrowdCase {
  const char* name;
  bool guessedBefore;  // each guesser gave a wrong password before the victim's right one
};

void PrintTo(const CrowdCase& crowd, std::ostream* out) {
  *out << crowd.name;
}

class CrowdTest : public ManualRequestTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdTest, TheUserWithTheRightPasswordIsCheckedAheadOfTwentyGuessers) {
  if (GetParam().guessedBefore) {
    EveryGuesserGuessesOnce();
    if (HasFatalFailure()) return;
  }
  Send(kVictim, kPassword);
  AwaitSent(1);
  ASSERT_EQ(kSyncNotStarted, NextAnswer().code) << "right password, empty server list";
  ASSERT_TRUE(AwaitChildren());
  // The guessers' delay after a first wrong password passes before they guess again.
  if (GetParam().guessedBefore) {
    std::this_thread::sleep_for(PasswordGuard::kFirstDelay + std::chrono::milliseconds(200));
  }

  for (int i = 0; i < kGuessers; ++i) Send(kFirstGuesser + i, "again-" + std::to_string(i));
  AwaitSent(kGuessers);
  std::vector<Answer> answers{NextAnswer()};  // the checks are under way, the rest wait
  Send(kVictim, kPassword);
  AwaitSent(1);
  for (int i = 0; i < kGuessers; ++i) answers.push_back(NextAnswer());
  ASSERT_TRUE(AwaitChildren());

  const auto victim = std::find_if(answers.begin(), answers.end(),
                                   [](const Answer& a) { return a.uid == kVictim; });
  ASSERT_NE(answers.end(), victim);
  EXPECT_EQ(kSyncNotStarted, victim->code) << "the right password was checked";
  int whileHeWaited = 0;
  for (const Answer& a : answers) {
    if (a.uid == kVictim) continue;
    EXPECT_EQ(kSyncWrongPassword, a.code) << "user " << a.uid;
    if (a.answeredNs > victim->sentNs && a.answeredNs < victim->answeredNs) ++whileHeWaited;
  }
  EXPECT_LE(whileHeWaited, ManualRequests::kChecksAtOnce + 4)
      << "guessers checked while the user with the right password waited, of " << kGuessers - 1
      << " waiting";
}

INSTANTIATE_TEST_SUITE_P(Guessers, CrowdTest,
                         ::testing::Values(CrowdCase{"NeverServed", false},
                                           CrowdCase{"GuessedBefore", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sdr::service
