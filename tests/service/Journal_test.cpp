#include "service/Journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/DateTime.h"

namespace sdr::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(Journal, PriorityFollowsTheFormOfTheLine) {
  EXPECT_EQ(JournalPriority("Sync SetLocalTime: Operation not permitted"), LOG_ERR);
  EXPECT_EQ(JournalPriority("NTP server Bind: Address already in use"), LOG_ERR);
  EXPECT_EQ(JournalPriority("Service CreateEventEx: No space left on device"), LOG_ERR);
  EXPECT_EQ(JournalPriority("IPC: wrong request 100 bytes"), LOG_WARNING);
  EXPECT_EQ(JournalPriority("Sync not possible"), LOG_WARNING);
  EXPECT_EQ(JournalPriority("No NTP server specified"), LOG_WARNING);
  EXPECT_EQ(JournalPriority("Sync ntp.example offset of nan s is not a time difference"),
            LOG_WARNING);
  EXPECT_EQ(JournalPriority("NTP server still running"), LOG_NOTICE);
  EXPECT_EQ(JournalPriority("AutoDelete operation not possible at the moment"), LOG_NOTICE);
  EXPECT_EQ(JournalPriority("Service running"), LOG_INFO);
  EXPECT_EQ(JournalPriority("Process started"), LOG_INFO);
}

TEST(Journal, EventFieldsCarryPriorityAndTask) {
  EXPECT_THAT(EventFields("Sync SetLocalTime: Operation not permitted"),
              ElementsAre("MESSAGE=Sync SetLocalTime: Operation not permitted", "PRIORITY=3",
                          "SYSLOG_IDENTIFIER=SdrService", "SDR_TASK=Sync"));
  EXPECT_THAT(EventFields("IPC: wrong request 7 bytes"), Contains("SDR_TASK=IPC"));
}

TEST(Journal, SynchronizationReachesTheJournalWithOffsetAndServer) {
  const auto fields = SynchronizationFields("ntp.example.org", -2.5, 0.004, 2);
  EXPECT_EQ(fields.front(),
            "MESSAGE=Time synchronized with: ntp.example.org, offset -2.500000 s, delay "
            "0.004000 s");
  EXPECT_THAT(fields, Contains("PRIORITY=6"));
  EXPECT_THAT(fields, Contains("SDR_SERVER=ntp.example.org"));
  EXPECT_THAT(fields, Contains("SDR_OFFSET=-2.500000"));
  EXPECT_THAT(fields, Contains("SDR_DELAY=0.004000"));
  EXPECT_THAT(fields, Contains("SDR_STRATUM=2"));
  EXPECT_THAT(fields, Contains("MESSAGE_ID=5c1f0e3b9a6d4c28b1e7f40a2d9c6e11"));
}

TEST(Journal, StatusShowsTheLastAndNextSynchronization) {
  const TDateTime last = EncodeDateTime({2026, 12, 13, 17, 40, 2, 0});
  const TDateTime next = EncodeDateTime({2026, 12, 13, 18, 40, 2, 0});
  EXPECT_EQ(SynchronizationStatus("127.0.0.1", 0.0125, 0.0005, last, next),
            "Last synchronization 2026-12-13 17:40:02 UTC with 127.0.0.1, offset 0.012500 s, "
            "delay 0.000500 s; next 2026-12-13 18:40:02 UTC");
  EXPECT_EQ(SynchronizationStatus("", 0, 0, 0, next),
            "Not synchronized yet; next 2026-12-13 18:40:02 UTC");
  EXPECT_EQ(SynchronizationStatus("a", 0, 0, 0, 0),
            "Not synchronized yet; automatic synchronization off");
  // A line end in a name would start another assignment of the notification.
  EXPECT_EQ(SynchronizationStatus("x\nMAINPID=1", 0, 0, last, 0).find('\n'), std::string::npos);
}

TEST(Journal, NothingGoesToTheJournalUnlessSystemdConnectedIt) {
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StandardErrorIsTheJournal());
  EXPECT_FALSE(SendToJournal(EventFields("Service running")));
  ::setenv("JOURNAL_STREAM", "1:2", 1);  // another stream than this standard error
  EXPECT_FALSE(StandardErrorIsTheJournal());
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace sdr::service
