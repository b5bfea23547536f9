// A fresh installation: a database with no common list and nothing seeded, and the common list
// bundled with the programs (a test copy naming a local chronyd). The real service's first start
// loads it, seeds the system country's server and synchronizes with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "common/Paths.h"
#include "e2e/ServiceProcess.h"
#include "store/SvcSdrDB.h"
#include "support/ChronyPeer.h"
#include "support/TempRoot.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

TEST(BundledList, FirstStartSeedsTheSystemCountryAndSynchronizesWithIt) {
  if (auto missing = ChronyPeer::MissingReason()) FAIL() << *missing;
  TempRoot root;
  ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;

  std::filesystem::create_directories(root.path() / "etc/default");
  std::ofstream(root.path() / "etc/default/locale") << "LANG=de_DE.UTF-8\n";
  const auto list = root.path() / "commonlist.xml";
  // The fallback country comes first so only the system country's lookup finds chronyd.
  std::ofstream(list) << "<?xml version=\"1.0\"?>\n<Servers time=\"1765584000\">"
                         "<Server><Name>192.0.2.1</Name><Port>123</Port><Stratum>1</Stratum>"
                         "<Country>Switzerland</Country></Server>"
                         "<Server><Name>127.0.0.1</Name><Port>"
                      << chrony.port()
                      << "</Port><Stratum>2</Stratum><Country>Germany</Country></Server>"
                         "</Servers>\n";
  {
    // Nothing but the own NTP server switched off (the test runs as root and must not
    // answer on port 123 of every address): no common list, nothing seeded.
    store::TSdrDataBase db(store::TableSet::Service);
    db.WriteBool("UseNtpServer", false);
  }

  ServiceProcess service({"--foreground"}, false,
                         {"SUNDREL_CLOCK=simulated:0", "SUNDREL_COMMON_LIST=" + list.string()});
  ASSERT_TRUE(service.WaitFor("Time synchronized with: 127.0.0.1", 30s)) << service.Output();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0) << service.Output();

  store::TSdrDataBase db(store::TableSet::All);
  const auto servers = db.NtpServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].server, "127.0.0.1");
  EXPECT_EQ(servers[0].port, chrony.port());
  EXPECT_EQ(servers[0].country, "Germany");
  EXPECT_EQ(db.ReadString("CommonCountry", ""), "Germany");
  EXPECT_EQ(db.ReadString("CommonServerTime", "0"), "1765584000");
  EXPECT_NE(db.ReadFloat("InstallTime", 0), 0.0);
}

}  // namespace
}  // namespace sdr::test
