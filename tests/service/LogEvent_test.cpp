// The service's log: its echo is the object's, not the process's, and the last line a
// thread logged stays that thread's.
#include "service/LogEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

std::vector<std::string> Events(store::TSdrDataBase& db) {
  std::vector<std::string> lines;
  db.WithConnection([&](store::sqlite::Connection& c) {
    auto rows = c.Prepare("SELECT EVENT FROM EventLog ORDER BY ID");
    while (rows.Step()) lines.push_back(rows.Text(0));
  });
  return lines;
}

// Two logs in one process (the console's and a command's, say): each echoes as it is
// switched, and every line reaches the event log whatever the echo.
TEST(ServiceLog, EchoIsEachLogsOwn) {
  test::TempRoot root;
  store::TSdrDataBase db;
  ServiceLog console;
  console.SetConsole(true);
  ServiceLog quiet;
  struct Case {
    ServiceLog* log;
    const char* line;
    const char* printed;
  };
  const Case cases[] = {
      {&console, "Process started", "Process started\n"},
      {&quiet, "Command line: server added: a.example", ""},
      {&console, "Process stopped", "Process stopped\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    c.log->Event(c.line, db);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.line;
  }
  EXPECT_EQ(Events(db),
            (std::vector<std::string>{"Process started", "Command line: server added: a.example",
                                      "Process stopped"}));
  EXPECT_TRUE(console.Console());
  EXPECT_FALSE(quiet.Console());
  EXPECT_FALSE(console.Journal() || quiet.Journal());
}

// A run reads back its own last failure while other threads log through the same log.
TEST(ServiceLog, TheLastLineIsTheLoggingThreads) {
  test::TempRoot root;
  store::TSdrDataBase db;
  ServiceLog log;
  log.Event("Sync begin: 127.0.0.1", db);
  std::thread other([&log] {
    store::TSdrDataBase own;
    log.Event("NTP server running", own);
    EXPECT_EQ(LastLoggedLine(), "NTP server running");
  });
  other.join();
  EXPECT_EQ(LastLoggedLine(), "Sync begin: 127.0.0.1");
}

}  // namespace
}  // namespace sdr::service
