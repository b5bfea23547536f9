// The server-log writer: everything queued reaches the log, a full queue counts what it
// cannot keep, and the count is reported in the event log.
#include "service/ServerLogWriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/LogEvent.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

ServedRequest Request(std::uint16_t port, std::uint8_t mode) {
  ServedRequest request;
  request.peer.v4.sin_family = AF_INET;
  request.peer.v4.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.9", &request.peer.v4.sin_addr);
  request.size = 48;
  request.mode = mode;
  return request;
}

// The writer is built with 10 and 60000. Pushing 25 requests at once writes 10 and counts 15 as
// not recorded. Nothing is flushed before Stop(), so Written() counts only what Stop() wrote.
TEST(ServerLogWriter, WritesEverythingQueuedAndCountsWhatDoesNotFit) {
  test::TempRoot root;
  store::TSdrDataBase db;
  std::vector<ServedRequest> burst;
  // Ports run from 1000 to 1024. Odd i gets mode 3 and even i gets mode 6, so row n reads "Client"
  // for odd n and "NTP control message" for even n.
  for (std::uint16_t i = 0; i < 25; ++i) burst.push_back(Request(1000 + i, i % 2 ? 3 : 6));
  {
    LineLimiter lines;
    ServiceLog log;
    ServerLogWriter writer(lines, log, 10, 60000);  // a long flush interval: only Stop() writes
    writer.Push(burst, 46000.25);
    writer.Stop();
    EXPECT_EQ(writer.Written(), 10u);
    EXPECT_EQ(writer.NotRecorded(), 15u);
  }
  // The rows are read after the block closes and the writer is gone. ORDER BY ID shows that the
  // ten kept are the first ten pushed, in order.
  db.WithConnection([](store::sqlite::Connection& c) {
    auto rows = c.Prepare("SELECT IP, PORT, SIZE, MODE, LOGTIME FROM ServerLog ORDER BY ID");
    int n = 0;
    while (rows.Step()) {
      EXPECT_EQ(rows.Text(0), "127.0.0.9");
      EXPECT_EQ(rows.Int(1), 1000 + n);
      EXPECT_EQ(rows.Int(2), 48);
      EXPECT_EQ(rows.Text(3), n % 2 ? "Client" : "NTP control message");
      EXPECT_DOUBLE_EQ(rows.Double(4), 46000.25);
      ++n;
    }
    EXPECT_EQ(n, 10) << "the first ten, in order";
    auto events = c.Prepare("SELECT EVENT FROM EventLog");
    ASSERT_TRUE(events.Step());
    EXPECT_EQ(events.Text(0), "NTP server log: 15 requests not recorded");
  });
}

TEST(ServerLogWriter, CommitsWithinTheFlushInterval) {
  test::TempRoot root;
  store::TSdrDataBase db;
  LineLimiter lines;
  ServiceLog log;
  ServerLogWriter writer(lines, log);
  const std::vector<ServedRequest> one = {Request(123, 3)};
  writer.Push(one, 46000.5);
  std::int64_t rows = 0;
  // Polls every 10 ms, up to 1000 times (about 10 s), and stops at the first nonzero count. The
  // writer keeps its default settings and is not stopped until after the check.
  for (int i = 0; i < 1000 && rows == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    db.WithConnection([&](store::sqlite::Connection& c) {
      auto count = c.Prepare("SELECT COUNT(*) FROM ServerLog");
      count.Step();
      rows = count.Int64(0);
    });
  }
  EXPECT_EQ(rows, 1) << "without a stop (within a second on an idle machine)";
  writer.Stop();
}

}  // namespace
}  // namespace sdr::service
