// The database file deleted or replaced under the running service: the service notices,
// says so once, and every part of it goes on with the file now at the path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/EventLogReader.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// One way the file at the database path changes under a running service.
struct FileCase {
  const char* name;
  bool replace;          // another database renamed into the path; else the file deleted
  bool companions;       // the -wal and -shm files go with it
  // The manual-sync password of the file that ends up at the path; empty for the deleted cases.
  const char* password;  // what the file at the path then expects
};

class DatabaseFileUnderTheService : public ::testing::TestWithParam<FileCase> {
 protected:
  ServiceFixture fixture;
};

// The service runs its own NTP server with automatic synchronization off. The file is then deleted
// or replaced. The service must report this once, accept a manual sync only with the new file's
// password, keep answering NTP queries, and write its logs into the new file.
TEST_P(DatabaseFileUnderTheService, EveryPartMovesToTheFileAtThePath) {
  const FileCase& c = GetParam();
  ChronyPeer chrony;
  if (auto missing = ChronyPeer::MissingReason()) FAIL() << *missing;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  // A fresh file is seeded from the bundled list: here a server on loopback.
  const auto list = fixture.root().path() / "commonlist.xml";
  std::ofstream(list) << "<?xml version=\"1.0\"?>\n<Servers time=\"1765584000\">"
                         "<Server><Name>127.0.0.1</Name><Port>"
                      << chrony.port()
                      << "</Port><Stratum>2</Stratum><Country>Switzerland</Country></Server>"
                         "</Servers>\n";
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteBool("AutoSynchronize", false);
  // The first file's password; after the change it must be refused with code 7.
  fixture.db().SetManualPassword("old-password");
  fixture.CloseDatabase();
  const std::filesystem::path file = paths::DatabaseFile();
  const std::filesystem::path other = fixture.root().path() / "other.db";
  if (c.replace) {
    store::TSdrDataBase prepared(other, store::TableSet::All);
    // A non-zero InstallTime marks the replacing file as already installed, unlike a fresh one.
    prepared.WriteFloat("InstallTime", 1.0);
    prepared.WriteBool("AutoSynchronize", false);
    prepared.SetManualPassword(c.password);
    prepared.WithConnection(
        [&](store::sqlite::Connection& db) {
          db.Prepare(
                "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
                "VALUES ('127.0.0.1', 0, ?1, 1, 'Switzerland')")
              .Bind(1, chrony.port())
              .Run();
        },
        true);
  }

  auto service = fixture.StartForeground("simulated:0.5", {"SUNDREL_COMMON_LIST=" + list.string()});
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  // These answers are not checked; only the twenty after the change are asserted.
  for (int i = 0; i < 20; ++i) NtpAnswers(port);
  service->Drain(500ms);

  if (c.replace) {
    ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
  } else {
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
  if (c.companions) {
    unlink((file.string() + "-wal").c_str());
    unlink((file.string() + "-shm").c_str());
  }
  const std::string line = c.replace ? "was replaced" : "was deleted";
  // The wait takes the whole line, path included, so a report about another file does not count.
  ASSERT_TRUE(service->WaitFor("Database " + file.string() + " " + line, 20s)) << service->Output();

  // inTime, replied and a zero code must all hold; when there is no reply, the error number is
  // printed.
  const ManualSyncAnswer answer = CallManualSync(c.password, *service, 60s);
  ASSERT_TRUE(answer.inTime);
  ASSERT_TRUE(answer.replied) << std::strerror(answer.error);
  EXPECT_EQ(answer.code, 0) << service->Output();
  EXPECT_EQ(CallManualSync("old-password", *service, 60s).code, 7);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(NtpAnswers(port));
  service->Drain(1s);  // the server log's writer commits in batches
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0) << service->Output();

  // The path appears in the output once, so the change is reported a single time.
  EXPECT_EQ(CountOf(service->Output(), "Database " + file.string()), 1u) << service->Output();
  EXPECT_EQ(SqliteTool(file, "PRAGMA integrity_check"), "ok");
  // Rows written after the change must be visible to a separate program: at least one TimeLog row
  // from the manual sync and at least twenty ServerLog rows from the queries answered afterwards.
  EXPECT_GE(RowsSeenByAnotherProgram(file, "TimeLog"), 1);
  EXPECT_GE(RowsSeenByAnotherProgram(file, "ServerLog"), 20);
  EXPECT_EQ(SqliteTool(file, "SELECT SERVER || ':' || PORT FROM NtpServer"),
            "127.0.0.1:" + std::to_string(chrony.port()));
  const auto lines = EventLogLines(file);
  // The new file's event log must hold exactly one stop line, written at the SIGTERM.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Process stopped"), 1)
      << testing::PrintToString(lines);
}

// The case name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, DatabaseFileUnderTheService,
                         ::testing::Values(FileCase{"Deleted", false, false, ""},
                                           FileCase{"DeletedWithItsWalAndShm", false, true, ""},
                                           FileCase{"ReplacedByAnotherDatabase", true, false,
                                                    "new-password"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace sdr::test

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// A file whose first page is garbage when the service starts: the service rebuilds it from
// the intact pages and the administrator's copy, keeps the damaged file and says so once;
// the administrator's server and lists stay, and the bundled server does not come in.
TEST(DamagedDatabaseFile, ServiceKeepsTheAdministratorsSetupAndSaysSo) {
  // Five thousand private rows spread the file over many pages, so the damaged first 4096 bytes
  // leave most rows on intact pages.
  constexpr int kPrivate = 5000;
  ServiceFixture fixture;
  fixture.SetServers({{"127.0.0.1", 1123}});
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().WriteInteger("SynchronizeInterval", 45);
  fixture.db().WithConnection(
      [](store::sqlite::Connection& c) {
        auto insert = c.Prepare(
            "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, 123, 2, 'X')");
        for (int i = 0; i < kPrivate; ++i)
          insert.Bind(1, "p" + std::to_string(i) + ".example").Run();
      },
      true);
  fixture.CloseDatabase();
  const std::filesystem::path file = paths::DatabaseFile();
  // Closing must leave the administrator's copy beside the file; without it the test stops here.
  ASSERT_TRUE(std::filesystem::exists(file.string() + ".admin"));
  {
    // Opened for reading and writing without truncation, so only the first 4096 bytes are
    // overwritten and the rest of the file stays.
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string garbage(4096, '\0');
    // The fixed seed makes the garbage identical on every run; each byte takes the low eight bits
    // of the state shifted right by 16.
    unsigned state = 12345;
    for (char& c : garbage) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const auto list = fixture.root().path() / "commonlist.xml";
  std::ofstream(list) << "<?xml version=\"1.0\"?>\n<Servers time=\"1765584000\"><Server>"
                         "<Name>pool.bundled.example</Name><Port>123</Port><Stratum>2</Stratum>"
                         "<Country>Switzerland</Country></Server></Servers>\n";

  auto service = fixture.StartForeground("simulated:0.5", {"SUNDREL_COMMON_LIST=" + list.string()});
  ASSERT_TRUE(service->WaitFor("Service running", 30s)) << service->Output();
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0) << service->Output();

  // The repair line appears once in the output and once in the event log, and the damaged file is
  // kept under its .damaged name.
  EXPECT_EQ(CountOf(service->Output(), "Database repair: "), 1u) << service->Output();
  EXPECT_NE(service->Output().find(file.string() + ".damaged"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".damaged"));
  EXPECT_EQ(SqliteTool(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SqliteTool(file, "SELECT SERVER || ':' || PORT FROM NtpServer"), "127.0.0.1:1123");
  EXPECT_EQ(SqliteTool(file, "SELECT count(*) FROM PrivateServer"), std::to_string(kPrivate));
  EXPECT_EQ(
      SqliteTool(file, "SELECT CONFIGVALUE FROM Config WHERE CONFIGNAME = 'SynchronizeInterval'"),
      "45");
  const auto lines = EventLogLines(file);
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& line) { return line.rfind("Database repair: ", 0) == 0; }),
            1)
      << testing::PrintToString(lines);
}

}  // namespace
}  // namespace sdr::test
