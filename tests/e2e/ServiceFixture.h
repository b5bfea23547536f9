#pragma once
// A private root with a prepared database for one run of the real service.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Paths.h"
#include "e2e/ServiceProcess.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::test {

struct ServerEntry {
  std::string server;
  int port = 0;
};

class ServiceFixture {
 public:
  ServiceFixture() : db_(std::make_unique<store::TSdrDataBase>(store::TableSet::All)) {
    // Seeded already: the list is exactly what the test gives.
    db_->WriteFloat("InstallTime", 1.0);
  }

  // Opened again on use after CloseDatabase().
  store::TSdrDataBase& db() {
    if (!db_) db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    return *db_;
  }
  // Drops the test's own connection: a connection kept open holds the file's shared
  // lock and would hide a program that lets the WAL be removed under the service.
  void CloseDatabase() { db_.reset(); }

  void SetServers(const std::vector<ServerEntry>& servers) {
    db().WithConnection(
        [&](store::sqlite::Connection& connection) {
          connection.Exec("DELETE FROM NtpServer");
          int idx = 0;
          for (const ServerEntry& entry : servers) {
            connection
                .Prepare(
                    "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
                    "VALUES (?, ?, ?, 1, 'Switzerland')")
                .Bind(1, entry.server)
                .Bind(2, idx++)
                .Bind(3, entry.port)
                .Run();
          }
        },
        true);
  }

  // The own NTP server on loopback, on a port of its own.
  // The limit per source is off: the cases ask from one address many times a second. The
  // cases about the limit turn it on again.
  void SetOwnServer(int port, bool on = true) {
    db().WriteBool("UseNtpServer", on);
    db().WriteBool("OwnNtpRateLimit", false);
    db().WriteString("OwnNtpServerBind", "127.0.0.1");
    db().WriteInteger("OwnNtpServerPort", port);
  }

  std::unique_ptr<ServiceProcess> StartForeground(const std::string& clock,
                                                  std::vector<std::string> environment = {}) {
    environment.push_back("SUNDREL_CLOCK=" + clock);
    return std::make_unique<ServiceProcess>(std::vector<std::string>{"--foreground"}, false,
                                            environment);
  }

  const TempRoot& root() const { return root_; }

 private:
  TempRoot root_;
  std::unique_ptr<store::TSdrDataBase> db_;
};

}  // namespace sdr::test
