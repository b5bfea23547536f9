// A second program on the service's database file, used the way the configuration
// program uses it: open, read the logs, write a setting, close, over and over.
//
//   sdr_db_hammer FILE SECONDS
//
// Prints "rounds=N serverlog=R eventlog=E" at the end. Exits 1 (with the reason on
// stderr) when a count went backwards, a written setting did not read back, or the
// store failed; such a program would show the administrator a log that loses rows.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace {

struct Counts {
  std::int64_t serverLog = 0;
  std::int64_t serverLogMaxId = 0;
  std::int64_t eventLog = 0;
};

Counts ReadCounts(sdr::store::TSdrDataBase& db) {
  Counts counts;
  db.WithConnection([&](sdr::store::sqlite::Connection& connection) {
    auto server = connection.Prepare("SELECT COUNT(*), IFNULL(MAX(ID), 0) FROM ServerLog");
    if (server.Step()) {
      counts.serverLog = server.Int64(0);
      counts.serverLogMaxId = server.Int64(1);
    }
    auto events = connection.Prepare("SELECT COUNT(*) FROM EventLog");
    if (events.Step()) counts.eventLog = events.Int64(0);
  });
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000));
  Counts last;
  std::int32_t round = 0;
  try {
    while (std::chrono::steady_clock::now() < end) {
      ++round;
      sdr::store::TSdrDataBase db(file, sdr::store::TableSet::All);
      const Counts now = ReadCounts(db);
      if (now.serverLog < last.serverLog || now.serverLogMaxId < last.serverLogMaxId ||
          now.eventLog < last.eventLog) {
        std::fprintf(
            stderr,
            "round %d: went backwards: ServerLog %lld -> %lld (max ID %lld -> %lld), "
            "EventLog %lld -> %lld\n",
            round, static_cast<long long>(last.serverLog), static_cast<long long>(now.serverLog),
            static_cast<long long>(last.serverLogMaxId), static_cast<long long>(now.serverLogMaxId),
            static_cast<long long>(last.eventLog), static_cast<long long>(now.eventLog));
        return 1;
      }
      last = now;
      db.WriteInteger("HammerRound", round);
      if (db.ReadInteger("HammerRound", -1) != round) {
        std::fprintf(stderr, "round %d: the setting just written does not read back\n", round);
        return 1;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "round %d: %s\n", round, error.what());
    return 1;
  }
  std::printf("rounds=%d serverlog=%lld eventlog=%lld\n", round,
              static_cast<long long>(last.serverLog), static_cast<long long>(last.eventLog));
  return 0;
}
