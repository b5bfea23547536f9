/*
 * Tests the journal helpers. JournalPriority maps a log line to a syslog level, and EventFields
 * and SynchronizationFields build the field list of one journal entry. SynchronizationStatus
 * composes a one-line status text, and StandardErrorIsTheJournal and SendToJournal decide, from
 * the JOURNAL_STREAM environment variable, whether anything is written at all.
 */
#include "service/Journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/DateTime.h"

namespace sdr::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Lines with the same leading task word land at different levels: Sync SetLocalTime is an error,
// Sync Connect a warning, Sync begin information. So the level cannot come from that word alone,
// and a colon inside a server name must not move a line out of LOG_INFO.
TEST(Journal, PriorityIsWhatTheLineSays) {
  struct Case {
    const char* line;
    int priority;
  };
  const Case cases[] = {
      // The service itself failed.
      {"Sync SetLocalTime: Operation not permitted", LOG_ERR},
      {"NTP server Bind: Address already in use", LOG_ERR},
      {"Service CreateEventEx: No space left on device", LOG_ERR},
      {"Sync Database: disk I/O error", LOG_ERR},
      // A damaged database file was rebuilt.
      {"Database repair: /var/lib/sundrel/Sundrel.db was damaged and has been rebuilt; the "
       "damaged file is kept as /var/lib/sundrel/Sundrel.db.damaged. Recovered: 12 log records. "
       "Lost: settings.",
       LOG_ERR},
      // No usable server at all.
      {"Sync not possible", LOG_ERR},
      {"No NTP server specified", LOG_ERR},
      {"No Internet connection available", LOG_ERR},
      // One server failed; the run goes on with the next.
      {"Sync Connect: Name or service not known", LOG_WARNING},
      {"Sync Connect (Socks): Connection refused", LOG_WARNING},
      {"Sync RecvBufferEx: Connection timed out", LOG_WARNING},
      {"Sync RecvBufferEx (Socks): Connection timed out", LOG_WARNING},
      {"Sync SendBuffer: 0", LOG_WARNING},
      {"Sync ntp.example reply refused: kiss-of-death RATE", LOG_WARNING},
      {"Sync ntp.example uses NTP-protocol version 2 which is not supported", LOG_WARNING},
      {"Sync ntp.example responses wrong", LOG_WARNING},
      {"Sync ntp.example offset of nan s is not a time difference", LOG_WARNING},
      {"Sync adjtimex: Operation not permitted", LOG_WARNING},
      {"IPC: wrong request 100 bytes", LOG_WARNING},
      // Busy or stopped tasks.
      {"NTP server still running", LOG_NOTICE},
      {"AutoDelete operation not possible at the moment", LOG_NOTICE},
      {"Sync canceled: ntp.example", LOG_NOTICE},
      // Progress and administration.
      {"Sync begin: ntp.example", LOG_INFO},
      {"Sync begin: host: with a colon", LOG_INFO},
      {"Command line: SynchronizeInterval = 30", LOG_INFO},
      {"Deleted in event log: 12", LOG_INFO},
      {"Resynchronization: resume", LOG_INFO},
      {"Service running", LOG_INFO},
      {"Process started", LOG_INFO},
  };
  for (const Case& c : cases) EXPECT_EQ(JournalPriority(c.line), c.priority) << c.line;
}

// The fields come in a fixed order: the message, the numeric priority (3 is LOG_ERR), the syslog
// identifier, then the line's leading task word, which is IPC without its colon in the second
// check.
TEST(Journal, EventFieldsCarryPriorityAndTask) {
  EXPECT_THAT(EventFields("Sync SetLocalTime: Operation not permitted"),
              ElementsAre("MESSAGE=Sync SetLocalTime: Operation not permitted", "PRIORITY=3",
                          "SYSLOG_IDENTIFIER=SdrService", "SDR_TASK=Sync"));
  EXPECT_THAT(EventFields("IPC: wrong request 7 bytes"), Contains("SDR_TASK=IPC"));
}

TEST(Journal, SynchronizationReachesTheJournalWithOffsetAndServer) {
  // The message prints offset and delay in seconds to six decimals, and each value is repeated in
  // its own SDR_ field. The priority 6 is LOG_INFO, and the last argument is carried as
  // SDR_CORRECTION.
  const auto fields = SynchronizationFields("ntp.example.org", -2.5, 0.004, 2, "stepped");
  EXPECT_EQ(fields.front(),
            "MESSAGE=Time synchronized with: ntp.example.org, offset -2.500000 s, delay "
            "0.004000 s, stepped");
  EXPECT_THAT(fields, Contains("SDR_CORRECTION=stepped"));
  EXPECT_THAT(SynchronizationFields("a", 0.0001, 0.004, 2, "slewed"),
              Contains("SDR_CORRECTION=slewed"));
  EXPECT_THAT(fields, Contains("PRIORITY=6"));
  EXPECT_THAT(fields, Contains("SDR_SERVER=ntp.example.org"));
  EXPECT_THAT(fields, Contains("SDR_OFFSET=-2.500000"));
  EXPECT_THAT(fields, Contains("SDR_DELAY=0.004000"));
  EXPECT_THAT(fields, Contains("SDR_STRATUM=2"));
  EXPECT_THAT(fields, Contains("MESSAGE_ID=5c1f0e3b9a6d4c28b1e7f40a2d9c6e11"));
}

// The status has two halves joined by "; ". The first is the last synchronization, or "Not
// synchronized yet" when its time is 0. The second is the next one, or "automatic synchronization
// off" when that time is 0. Times are printed in UTC to the second, and a correction word follows
// the delay only after a real synchronization.
TEST(Journal, StatusShowsTheLastAndNextSynchronization) {
  const TDateTime last = EncodeDateTime({2026, 12, 13, 17, 40, 2, 0});
  const TDateTime next = EncodeDateTime({2026, 12, 13, 18, 40, 2, 0});
  EXPECT_EQ(SynchronizationStatus("127.0.0.1", 0.0125, 0.0005, last, next),
            "Last synchronization 2026-12-13 17:40:02 UTC with 127.0.0.1, offset 0.012500 s, "
            "delay 0.000500 s; next 2026-12-13 18:40:02 UTC");
  EXPECT_EQ(SynchronizationStatus("127.0.0.1", -0.25, 0.0005, last, next, "stepped"),
            "Last synchronization 2026-12-13 17:40:02 UTC with 127.0.0.1, offset -0.250000 s, "
            "delay 0.000500 s, stepped; next 2026-12-13 18:40:02 UTC");
  EXPECT_EQ(SynchronizationStatus("127.0.0.1", 0.0125, 0.0005, last, 0, "slewed"),
            "Last synchronization 2026-12-13 17:40:02 UTC with 127.0.0.1, offset 0.012500 s, "
            "delay 0.000500 s, slewed; automatic synchronization off");
  EXPECT_EQ(SynchronizationStatus("", 0, 0, 0, next, "stepped"),
            "Not synchronized yet; next 2026-12-13 18:40:02 UTC")
      << "no correction without a synchronization";
  EXPECT_EQ(SynchronizationStatus("", 0, 0, 0, next),
            "Not synchronized yet; next 2026-12-13 18:40:02 UTC");
  EXPECT_EQ(SynchronizationStatus("a", 0, 0, 0, 0),
            "Not synchronized yet; automatic synchronization off");
  // A line end in a name would start another assignment of the notification.
  EXPECT_EQ(SynchronizationStatus("x\nMAINPID=1", 0, 0, last, 0).find('\n'), std::string::npos);
  // The correction text must come out without a line end too, not only the server name.
  EXPECT_EQ(SynchronizationStatus("x", 0, 0, last, 0, "slewed\nMAINPID=1").find('\n'),
            std::string::npos);
}

// With JOURNAL_STREAM unset, nothing is sent and SendToJournal reports false. A device:inode pair
// ("1:2") that does not match this process's standard error is rejected as well. The variable is
// cleared at the end so later tests see no stream.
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
