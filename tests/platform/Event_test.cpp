/*
 * Tests Event, a flag that can be set and waited on through a file descriptor, in its manual- and
 * auto-reset forms, and WaitAny, which blocks on several descriptors and returns the index of a
 * ready one, kWaitTimeout or kWaitFailed. Events, a socket pair and a FIFO share one WaitAny call,
 * and signals sent during a wait check that its time-out is kept.
 */
#include "platform/Event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/WaitAny.h"

namespace sdr::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Event, ManualResetStaysSetUntilReset) {
  Event event(true);
  EXPECT_FALSE(event.IsSet());
  event.Set();
  event.Set();
  EXPECT_TRUE(event.IsSet());
  // Wait(0) polls without blocking, and a manual-reset event stays set after it, so the second
  // call also succeeds.
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, AutoResetWakesOneWaitForAnyNumberOfSets) {
  Event event(false);
  // Two sets before any wait collapse into one: the first Wait consumes it and the second finds
  // nothing.
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.IsSet());
}

TEST(Event, WaitReturnsWhenAnotherThreadSetsIt) {
  Event event;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
  });
  // The 30 s limit only bounds a hung test; the wake comes after about 50 ms.
  EXPECT_TRUE(event.Wait(30000));
  setter.join();
}

TEST(Event, WaitHonoursItsTimeOut) {
  Event event;
  const auto start = Clock::now();
  EXPECT_FALSE(event.Wait(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(WaitAny, ServesTheLowestReadyIndexFirst) {
  Event a, b, c;
  const int fds[] = {a.fd(), b.fd(), c.fd()};
  EXPECT_EQ(WaitAny(fds, 0), kWaitTimeout);
  c.Set();
  EXPECT_EQ(WaitAny(fds, 0), 2);
  b.Set();
  EXPECT_EQ(WaitAny(fds, 0), 1);
  a.Set();
  EXPECT_EQ(WaitAny(fds, -1), 0);
  a.Reset();
  b.Reset();
  // c is still set after three WaitAny calls, so WaitAny reports readiness without consuming the
  // event.
  EXPECT_EQ(WaitAny(fds, 1000), 2);
}

TEST(WaitAny, WaitsOnSocketsAndFifosTogetherWithEvents) {
  Event stop;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  char dir[] = "/tmp/sdrwait.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // O_RDWR keeps a writer on the FIFO, so the open does not block and the same descriptor can be
  // written below.
  const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const int fds[] = {pair[0], reader, stop.fd()};
  EXPECT_EQ(WaitAny(fds, 20), kWaitTimeout);
  stop.Set();
  EXPECT_EQ(WaitAny(fds, 1000), 2);
  ASSERT_EQ(write(reader, "x", 1), 1);
  // stop at index 2 is still set, yet the FIFO at 1 wins because lower indexes are served first.
  EXPECT_EQ(WaitAny(fds, 1000), 1);
  ASSERT_EQ(send(pair[1], "y", 1, 0), 1);
  EXPECT_EQ(WaitAny(fds, 1000), 0);
  // A peer that hung up is "ready" too, so a server notices clients that left.
  char byte;
  // The byte is drained first so the next wake can only come from the hang-up.
  ASSERT_EQ(recv(pair[0], &byte, 1, 0), 1);
  close(pair[1]);
  EXPECT_EQ(WaitAny(fds, 1000), 0);

  close(pair[0]);
  close(reader);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(WaitAny, AClosedDescriptorIsAFailureNotAWake) {
  const int fds[] = {1000};  // not open
  EXPECT_EQ(WaitAny(fds, 0), kWaitFailed);
  EXPECT_EQ(errno, EBADF);
}

void Ignore(int) {}

TEST(WaitAny, TimeOutIsNotCutShortBySignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = Ignore;  // no SA_RESTART: poll() returns EINTR
  sigaction(SIGUSR1, &action, &previous);
  Event event;
  const int fds[] = {event.fd()};
  const pthread_t waiter = pthread_self();
  std::thread signaller([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(waiter, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  // kWaitTimeout after at least 300 ms shows the wait resumes after each interrupting signal
  // instead of failing or returning early.
  EXPECT_EQ(WaitAny(fds, 300), kWaitTimeout);
  const auto took = Clock::now() - start;
  signaller.join();
  // Restored only after the join, so no SIGUSR1 arrives under the previous disposition.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace sdr::platform
