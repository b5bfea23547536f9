/*
 * Tests named events. An owner creates a FIFO at NamedEventPath and waits on its descriptor with
 * WaitAny. SetNamedEvent, from this process or an ipc_peer process, makes the descriptor ready,
 * and Drain clears what is pending and reports whether anything was. The tests cover repeated
 * sets, separate events, a second owner, a missing or killed owner, and the FIFO's mode.
 */
#include "ipc/NamedEvent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Peer.h"
#include "ipc/Catalogue.h"
#include "platform/WaitAny.h"
#include "support/TempRoot.h"

namespace sdr::ipc {
namespace {

using test::Peer;
using test::RunPeer;

// WaitAny returns the index of the ready descriptor, so 0 means this event woke. Anything else,
// including a time-out, counts as not woken.
bool Woken(const NamedEvent& event, int timeoutMs) {
  const int fds[] = {event.fd()};
  return platform::WaitAny(fds, timeoutMs) == 0;
}

class NamedEventTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
};

// Two sets before the wait give one wake-up: one Drain empties both, after which nothing is ready
// and a second Drain returns false.
TEST_F(NamedEventTest, TwoSetsFromOtherProcessesBeforeTheWaitWakeTheOwnerOnce) {
  auto event = NamedEvent::Create(kStatusChangedEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RunPeer({"set-event", std::string(kStatusChangedEvent)}), "ok");
  EXPECT_EQ(RunPeer({"set-event", std::string(kStatusChangedEvent)}), "ok");

  ASSERT_TRUE(Woken(*event, 5000));
  EXPECT_TRUE(event->Drain());
  EXPECT_FALSE(Woken(*event, 100));
  EXPECT_FALSE(event->Drain());

  // And the next set wakes it again.
  ASSERT_TRUE(SetNamedEvent(kStatusChangedEvent));
  EXPECT_TRUE(Woken(*event, 5000));
}

TEST_F(NamedEventTest, EachEventWakesOnlyItsOwnWaiter) {
  auto status = NamedEvent::Create(kStatusChangedEvent);
  auto server = NamedEvent::Create(kServerSettingsChangedEvent);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(SetNamedEvent(kServerSettingsChangedEvent));
  const int fds[] = {status->fd(), server->fd()};
  // 1 is the index of the server event's descriptor in fds, and the status event was never set, so
  // it has nothing to drain.
  EXPECT_EQ(platform::WaitAny(fds, 5000), 1);
  EXPECT_FALSE(status->Drain());
}

// A peer process owns the event, so creating it here fails with EEXIST. A set still reaches the
// live owner, which prints "wake".
TEST_F(NamedEventTest, ASecondOwnerCannotTakeALiveEventAway) {
  Peer owner({"own-event", std::string(kStatusChangedEvent)});
  ASSERT_EQ(owner.ReadLine(), "ready");
  errno = 0;
  EXPECT_EQ(NamedEvent::Create(kStatusChangedEvent), nullptr);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(SetNamedEvent(kStatusChangedEvent));
  EXPECT_EQ(owner.ReadLine(), "wake");
}

// Before any owner, the set fails with ENOENT. An owner destroyed at the end of its scope removes
// the FIFO, so the same error follows.
TEST_F(NamedEventTest, SetFailsCleanlyWhenTheOwnerIsNotRunning) {
  errno = 0;
  EXPECT_FALSE(SetNamedEvent(kStatusChangedEvent));
  EXPECT_EQ(errno, ENOENT);

  { auto event = NamedEvent::Create(kStatusChangedEvent); }
  EXPECT_FALSE(SetNamedEvent(kStatusChangedEvent));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(NamedEventPath(kStatusChangedEvent)));
}

// A killed owner leaves its FIFO behind, but nobody has it open, and a set fails with ENXIO rather
// than ENOENT. A new Create takes the name over and is woken as usual.
TEST_F(NamedEventTest, SetFailsAfterTheOwnerWasKilledAndANewOwnerTakesOver) {
  Peer owner({"own-event", std::string(kServerSettingsChangedEvent)});
  ASSERT_EQ(owner.ReadLine(), "ready");
  ASSERT_TRUE(SetNamedEvent(kServerSettingsChangedEvent));
  EXPECT_EQ(owner.ReadLine(), "wake");

  owner.Kill(SIGKILL);
  owner.Wait();
  EXPECT_TRUE(std::filesystem::exists(NamedEventPath(kServerSettingsChangedEvent)));
  errno = 0;
  EXPECT_FALSE(SetNamedEvent(kServerSettingsChangedEvent));
  EXPECT_EQ(errno, ENXIO);

  auto event = NamedEvent::Create(kServerSettingsChangedEvent);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(SetNamedEvent(kServerSettingsChangedEvent));
  EXPECT_TRUE(Woken(*event, 5000));
}

// The FIFO has mode 0600 and belongs to its creator. As root, the folder is opened to 0755 so that
// only that mode decides: nobody's set gets EACCES, and the owner stays unwoken for 200 ms.
TEST_F(NamedEventTest, OnlyTheOwnersUserMaySetIt) {
  auto event = NamedEvent::Create(kStatusChangedEvent);
  ASSERT_NE(event, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(NamedEventPath(kStatusChangedEvent).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as nobody";
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  EXPECT_EQ(RunPeer({"--as-nobody", "set-event", std::string(kStatusChangedEvent)}),
            "errno=" + std::to_string(EACCES));
  EXPECT_FALSE(Woken(*event, 200));
}

}  // namespace
}  // namespace sdr::ipc
