// Rescue benchmark: what the administrator's copy and the rebuild of a file whose first
// page is garbage cost, each against the sqlite3 command-line program doing comparable
// work on the same file in the same run.
//
//  1. Copy: the administrator's copy (settings, NTP servers, the private list) written
//     to a new file and renamed, against sqlite3's VACUUM INTO of the whole file.
//  2. Rebuild: opening the file with its first page overwritten by random bytes (every
//     row found page by page, the copy compared), against VACUUM INTO of the intact file.
//
// Usage: sdr_rescue_bench [private servers] [log records]   (defaults 205550 and 200000)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/AdminCopy.h"
#include "store/Repair.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// sqlite3 <file> <sql>, timed from outside.
double Sqlite3(const fs::path& file, const std::string& sql) {
  std::string program = "sqlite3";
  std::string path = file.string();
  std::string statement = sql;
  std::vector<char*> argv = {program.data(), path.data(), statement.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3 (Debian package sqlite3)\n");
    std::exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
  return Seconds(start);
}

void Fill(const fs::path& file, long privateServers, long logRecords) {
  sdr::store::TSdrDataBase db(file, sdr::store::TableSet::All);
  db.WriteInteger("SynchronizeInterval", 45);
  db.WithConnection(
      [&](sdr::store::sqlite::Connection& c) {
        c.Exec(
            "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
            "VALUES ('time.admin.example', 0, 123, 2, 'Switzerland')");
        auto server = c.Prepare(
            "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, 123, 2, "
            "'Switzerland')");
        for (long i = 0; i < privateServers; ++i) {
          server.Bind(1, "host" + std::to_string(i) + ".private.example").Run();
        }
        auto event = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
        for (long i = 0; i < logRecords; ++i) {
          event.Bind(1, 46000.0 + static_cast<double>(i) / 1000)
              .Bind(2, "Time synchronized with: ntp.example.org, offset 0.001 s")
              .Run();
        }
      },
      true);
}

}  // namespace

int main(int argc, char** argv) {
  const long privateServers = argc > 1 ? std::atol(argv[1]) : 205550;
  const long logRecords = argc > 2 ? std::atol(argv[2]) : 200000;
  const fs::path dir = fs::temp_directory_path() / ("sdr_rescue_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "Sundrel.db";
  Fill(file, privateServers, logRecords);
  std::printf("file: %ld private servers, %ld log records, %.1f MB\n", privateServers, logRecords,
              static_cast<double>(fs::file_size(file)) / 1e6);

  auto start = Clock::now();
  sdr::store::admincopy::Write(file);
  const double copy = Seconds(start);
  const double vacuum = Sqlite3(file, "VACUUM INTO '" + (dir / "peer.db").string() + "'");
  std::printf("1. administrator's copy: %.3f s; sqlite3 VACUUM INTO of the file: %.3f s (%.2fx)\n",
              copy, vacuum, copy / vacuum);

  {
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 random(1);
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  start = Clock::now();
  { sdr::store::TSdrDataBase db(file, sdr::store::TableSet::All); }
  const double rebuild = Seconds(start);
  const auto results = sdr::store::repair::TakeRebuilds();
  fs::remove(dir / "peer2.db");
  const double peer = Sqlite3(dir / "peer.db", "VACUUM INTO '" + (dir / "peer2.db").string() + "'");
  std::printf("2. rebuild of a garbage first page: %.3f s; sqlite3 VACUUM INTO: %.3f s (%.2fx)\n",
              rebuild, peer, rebuild / peer);
  if (!results.empty()) std::printf("   %s\n", sdr::store::repair::Summary(results[0]).c_str());
  fs::remove_all(dir);
  return 0;
}
