/*
 * Checks how the first NtpServer row is seeded from the CommonServer list. The country is the
 * stored CommonCountry if set, otherwise the country of the system locale, and Switzerland if that
 * country has no rows. The first matching CommonServer row is copied with IDX 0, and InstallTime
 * and CommonCountry are recorded. Seeding runs once per file. It does nothing while the
 * CommonServer table is absent. Concurrent starts add only one server.
 */
#include <thread>
#include <tuple>

#include "StoreTestSupport.h"

namespace sdr::store::test {
namespace {

class SeedingTest : public StoreTest {
 protected:
  // The configuration program's file with a common list (it creates CommonServer).
  void AddCommonServers(const std::vector<std::tuple<std::string, int, int, std::string>>& rows) {
    // TableSet::All is used because only that set creates CommonServer. Rows go in the vector's
    // order, which decides which server counts as a country's first.
    TSdrDataBase config(TableSet::All);
    config.WithConnection(
        [&](sqlite::Connection& c) {
          auto insert = c.Prepare(
              "INSERT INTO CommonServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4)");
          for (const auto& [server, port, stratum, country] : rows) {
            insert.Bind(1, server).Bind(2, port).Bind(3, stratum).Bind(4, country);
            insert.Run();
          }
        },
        true);
  }

  // Each seeding test reads InstallTime back and compares it with this value.
  static constexpr TDateTime kNow = 46000.5;
};

TEST_F(SeedingTest, SystemCountryPicksItsFirstServerOfTheCommonList) {
  // de_DE maps to Germany, so de1.example (the first German row, not ch1) is chosen, with its port
  // 1123 and stratum 2 copied unchanged and IDX set to 0.
  SetSystemLocale("de_DE.UTF-8");
  AddCommonServers({{"ch1.example", 123, 1, "Switzerland"},
                    {"de1.example", 1123, 2, "Germany"},
                    {"de2.example", 123, 1, "Germany"}});
  TSdrDataBase db;
  db.SeedNtpServerList(kNow);
  const auto servers = db.NtpServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].server, "de1.example");
  EXPECT_EQ(servers[0].idx, 0);
  EXPECT_EQ(servers[0].port, 1123);
  EXPECT_EQ(servers[0].stratum, 2);
  EXPECT_EQ(servers[0].country, "Germany");
  EXPECT_EQ(db.ReadString("CommonCountry", ""), "Germany");
  EXPECT_EQ(db.ReadFloat("InstallTime", 0), kNow);
}

TEST_F(SeedingTest, CountryWithoutServersFallsBackToSwitzerland) {
  // fr_FR has no rows in the list, so the fallback Switzerland picks ch1.example, its first row,
  // and that country is what gets stored.
  SetSystemLocale("fr_FR.UTF-8");
  AddCommonServers({{"de1.example", 123, 1, "Germany"},
                    {"ch1.example", 124, 1, "Switzerland"},
                    {"ch2.example", 125, 1, "Switzerland"}});
  TSdrDataBase db;
  db.SeedNtpServerList(kNow);
  const auto servers = db.NtpServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].server, "ch1.example");
  EXPECT_EQ(db.ReadString("CommonCountry", ""), "Switzerland");
}

TEST_F(SeedingTest, ChosenCommonCountryWinsOverTheSystemCountry) {
  SetSystemLocale("de_DE.UTF-8");
  AddCommonServers({{"de1.example", 123, 1, "Germany"}, {"at1.example", 123, 1, "Austria"}});
  TSdrDataBase db;
  // A CommonCountry written before seeding overrides the de_DE locale, so Austria's server is
  // chosen.
  db.WriteString("CommonCountry", "Austria");
  db.SeedNtpServerList(kNow);
  ASSERT_EQ(db.NtpServers().size(), 1u);
  EXPECT_EQ(db.NtpServers()[0].server, "at1.example");
}

TEST_F(SeedingTest, ServiceBeforeTheConfigurationProgramSeedsNothingUntilTheListExists) {
  SetSystemLocale("de_CH.UTF-8");
  {
    // The default table set has no CommonServer, so the lookup fails and leaves its out-parameters
    // untouched; without an InstallTime the seeding is tried again at the next start.
    TSdrDataBase service;  // no CommonServer table in this file
    std::string server = "untouched";
    int stratum = -1;
    int port = -2;
    EXPECT_FALSE(service.FindCommonServer("Switzerland", server, stratum, port));
    EXPECT_EQ(server, "untouched");
    EXPECT_EQ(stratum, -1);
    EXPECT_EQ(port, -2);
    service.SeedNtpServerList(kNow);
    EXPECT_TRUE(service.NtpServers().empty());
    EXPECT_EQ(service.ReadFloat("InstallTime", 0), 0.0);
    EXPECT_EQ(service.ReadString("CommonCountry", ""), "");
  }
  AddCommonServers({{"ch1.example", 123, 1, "Switzerland"}});
  TSdrDataBase service;
  service.SeedNtpServerList(kNow);
  EXPECT_EQ(service.NtpServers().size(), 1u) << "the next start seeds";
}

TEST_F(SeedingTest, OnceInstalledTheSeedingNeverRunsAgain) {
  AddCommonServers({{"ch1.example", 123, 1, "Switzerland"}});
  TSdrDataBase db;
  db.SeedNtpServerList(kNow);
  // After the list is emptied, the InstallTime already stored stops a second seeding, so the list
  // stays empty and the original time is kept.
  db.WithConnection([](sqlite::Connection& c) { c.Exec("DELETE FROM NtpServer"); }, true);
  db.SeedNtpServerList(kNow + 1);
  EXPECT_TRUE(db.NtpServers().empty());
  EXPECT_EQ(db.ReadFloat("InstallTime", 0), kNow);
}

TEST_F(SeedingTest, TwoProgramsSeedingAtOnceAddOneServer) {
  AddCommonServers({{"ch1.example", 123, 1, "Switzerland"}});
  std::vector<std::thread> starts;
  // Four threads each open their own instance and seed at once; only one server row may result.
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([] { TSdrDataBase(TableSet::All).SeedNtpServerList(kNow); });
  }
  for (auto& t : starts) t.join();
  TSdrDataBase db;
  EXPECT_EQ(db.NtpServers().size(), 1u);
}

TEST_F(SeedingTest, ServersComeInIndexOrder) {
  TSdrDataBase db;
  db.WithConnection(
      [](sqlite::Connection& c) {
        // IDX decides the order; the two IDX-1 rows come back in insertion order, b2 before b1.
        c.Exec(
            "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES "
            "('c', 2, 123, 1, 'X'), ('a', 0, 123, 1, 'X'), ('b2', 1, 123, 1, 'X'), "
            "('b1', 1, 123, 1, 'X')");
      },
      true);
  std::vector<std::string> order;
  for (const auto& row : db.NtpServers()) order.push_back(row.server);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b2", "b1", "c"}));
}

}  // namespace
}  // namespace sdr::store::test
