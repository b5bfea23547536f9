// Store benchmark: prints figures and ratios against the sqlite3 command-line
// program doing the same work on the same machine in the same run.
//
//  1. Log append: each append is one EventLog record plus the LastEventLogTime
//     setting, durable when it returns (WAL, synchronous=FULL).
//  2. Retention: delete 1,000,000 records older than a cut-off from a file that
//     also holds newer ones.
//  3. Server log: the NTP server's log writer on a log that already holds 1,000,000
//     records: batches of 34,000 records (200 ms at 170,000 requests/s), each
//     followed by the check against the record limit, as the service writes them.
//
// Usage: sdr_store_bench [appends] [old records]   (defaults 3000 and 1000000)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using sdr::store::TableSet;
using sdr::store::TSdrDataBase;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs "sqlite3 <file>" with the script on its standard input; returns its output.
std::string RunSqlite3(const fs::path& file, const fs::path& script, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "sqlite3";
  std::string path = file.string();
  std::vector<char*> argv = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3 (Debian package sqlite3)\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed:\n%s\n", text.str().c_str());
    std::exit(1);
  }
  return text.str();
}

// Sum of the "Run Time: real <s>" lines that ".timer on" prints.
double TimerTotal(const std::string& output) {
  static const std::regex line(R"(Run Time: real ([0-9.]+))");
  double total = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    total += std::stod((*it)[1].str());
  }
  return total;
}

std::string Number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

// Appends in rounds that alternate between the store and sqlite3, so that a
// change of disk load during the run weighs on both alike.
void AppendBench(const fs::path& dir, int appends) {
  const fs::path ours = dir / "append-store.db";
  const fs::path theirs = dir / "append-sqlite3.db";
  const std::string text =
      "Sync: synchronized with ntp.example.org, offset 0.0123 s, delay 0.045 s";
  {
    TSdrDataBase db(ours, TableSet::Service);
    db.AddEvent(text, 46000.0);  // the setting row exists on both sides before timing
  }
  fs::copy_file(ours, theirs);

  constexpr int kRounds = 4;
  const int perRound = appends / kRounds;
  double storeSeconds = 0;
  double cliSeconds = 0;
  int next = 1;
  for (int round = 0; round < kRounds; ++round) {
    const int first = next;
    {
      TSdrDataBase db(ours, TableSet::Service);
      const auto start = Clock::now();
      for (int i = first; i < first + perRound; ++i) db.AddEvent(text, 46000.0 + i / 86400.0);
      storeSeconds += Seconds(start);
    }
    const fs::path script = dir / "append.sql";
    {
      std::ofstream sql(script);
      sql << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n";
      for (int i = first; i < first + perRound; ++i) {
        const std::string t = Number(46000.0 + i / 86400.0);
        sql << "BEGIN IMMEDIATE;\nINSERT INTO EventLog (LOGTIME, EVENT) VALUES (" << t << ", '"
            << text << "');\nUPDATE Config SET CONFIGVALUE = '" << t
            << "' WHERE CONFIGNAME = 'LastEventLogTime';\nCOMMIT;\n";
      }
    }
    const auto start = Clock::now();
    RunSqlite3(theirs, script, dir / "append.out");
    cliSeconds += Seconds(start);
    next += perRound;
  }
  const int total = perRound * kRounds;
  const double storeRate = total / storeSeconds;
  const double cliRate = total / cliSeconds;
  std::printf(
      "Log append, %d appends in %d alternating rounds "
      "(record + LastEventLogTime, WAL, synchronous=FULL)\n",
      total, kRounds);
  std::printf("  store          %9.0f appends/s  (%.3f ms each)\n", storeRate,
              1000 * storeSeconds / total);
  std::printf("  sqlite3 CLI    %9.0f appends/s  (%.3f ms each, program start included)\n", cliRate,
              1000 * cliSeconds / total);
  std::printf("  ratio store/sqlite3 rate: %.2f\n\n", storeRate / cliRate);
}

void DeleteBench(const fs::path& dir, int oldRecords) {
  const fs::path base = dir / "retention-base.db";
  const int newRecords = 10000;
  const double cutoff = 46000.0;
  {
    TSdrDataBase db(base, TableSet::Service);
    db.WithConnection(
        [&](sdr::store::sqlite::Connection& c) {
          auto fill = c.Prepare(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
              "INSERT INTO EventLog (LOGTIME, EVENT) SELECT ?2 + i * ?3, "
              "'Sync: synchronized with ntp.example.org, offset 0.0123 s' FROM n");
          // Old records: one every 30 s before the cut-off; then newer ones after it.
          fill.Bind(1, oldRecords).Bind(2, cutoff - (oldRecords + 1) * 30.0 / 86400.0);
          fill.Bind(3, 30.0 / 86400.0);
          fill.Run();
          fill.Bind(1, newRecords).Bind(2, cutoff).Bind(3, 30.0 / 86400.0);
          fill.Run();
        },
        true);
  }
  const fs::path ours = dir / "retention-store.db";
  const fs::path theirs = dir / "retention-sqlite3.db";
  fs::copy_file(base, ours);
  fs::copy_file(base, theirs);
  fs::remove(base);

  double storeSeconds = 0;
  std::int64_t deleted = 0;
  {
    TSdrDataBase db(ours, TableSet::Service);  // opened (and checked) before timing
    const auto start = Clock::now();
    deleted = db.DeleteEventsBefore(cutoff);
    storeSeconds = Seconds(start);
  }
  if (deleted != oldRecords) {
    std::fprintf(stderr, "store deleted %lld records, expected %d\n",
                 static_cast<long long>(deleted), oldRecords);
    std::exit(1);
  }

  const fs::path script = dir / "delete.sql";
  {
    std::ofstream sql(script);
    sql << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n.timer on\n"
        << "DELETE FROM EventLog WHERE LOGTIME < " << Number(cutoff) << ";\n.timer off\n"
        << "SELECT 'left', count(*) FROM EventLog;\n";
  }
  const std::string output = RunSqlite3(theirs, script, dir / "delete.out");
  const double cliSeconds = TimerTotal(output);
  if (output.find("left|" + std::to_string(newRecords)) == std::string::npos) {
    std::fprintf(stderr, "sqlite3 left an unexpected count:\n%s\n", output.c_str());
    std::exit(1);
  }
  std::printf("Retention delete of %d records older than the cut-off (%d newer kept)\n", oldRecords,
              newRecords);
  std::printf("  store          %8.3f s  (%9.0f records/s)\n", storeSeconds,
              oldRecords / storeSeconds);
  std::printf("  sqlite3 CLI    %8.3f s  (%9.0f records/s, statement time from .timer)\n",
              cliSeconds, oldRecords / cliSeconds);
  std::printf("  ratio store/sqlite3 rate: %.2f\n", cliSeconds / storeSeconds);
}

void ServerLogBench(const fs::path& dir, int oldRecords) {
  const fs::path ours = dir / "serverlog-store.db";
  const fs::path theirs = dir / "serverlog-sqlite3.db";
  {
    TSdrDataBase db(ours, TableSet::Service);
    db.AddServerLog("127.0.0.1", 40000, 48, "3 (client)", 46000.0, 46000.0);
    db.WithConnection(
        [&](sdr::store::sqlite::Connection& c) {
          auto fill = c.Prepare(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
              "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) "
              "SELECT 46000 + i / 1e7, '192.0.2.' || (i % 250), 40000 + i % 20000, 48, "
              "'3 (client)', 46000 + i / 1e7 FROM n");
          fill.Bind(1, oldRecords);
          fill.Run();
        },
        true);
  }
  fs::copy_file(ours, theirs);

  constexpr int kBatches = 6;
  constexpr int kBatch = 34000;
  double storeSeconds = 0;
  double pruneSeconds = 0;
  double cliSeconds = 0;
  double time = 46001.0;
  for (int round = 0; round < kBatches; ++round) {
    std::vector<TSdrDataBase::ServerLogRecord> batch(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      time += 1.0 / 86400.0 / 170000.0;
      batch[i] = {"192.0.2." + std::to_string(i % 250),
                  40000 + i % 20000,
                  48,
                  "3 (client)",
                  time - 0.0001,
                  time};
    }
    {
      TSdrDataBase db(ours, TableSet::Service);
      const auto start = Clock::now();
      db.AddServerLogs(batch);
      storeSeconds += Seconds(start);
      const auto pruneStart = Clock::now();
      db.PruneServerLog(10000000);
      pruneSeconds += Seconds(pruneStart);
    }
    const fs::path script = dir / "serverlog.sql";
    {
      std::ofstream sql(script);
      sql << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nBEGIN IMMEDIATE;\n";
      for (int i = 0; i < kBatch; i += 64) {
        sql << "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) VALUES ";
        for (int j = i; j < i + 64 && j < kBatch; ++j) {
          sql << (j == i ? "(" : ",(") << Number(batch[j].utc) << ",'" << batch[j].address << "',"
              << batch[j].port << "," << batch[j].size << ",'" << batch[j].mode << "',"
              << Number(batch[j].orgTime) << ")";
        }
        sql << ";\n";
      }
      sql << "UPDATE Config SET CONFIGVALUE = '" << Number(time)
          << "' WHERE CONFIGNAME = 'LastServerLogTime';\nCOMMIT;\n";
    }
    const auto start = Clock::now();
    RunSqlite3(theirs, script, dir / "serverlog.out");
    cliSeconds += Seconds(start);
  }
  const int total = kBatches * kBatch;
  std::printf("\nServer log: %d batches of %d records on a log of %d records\n", kBatches, kBatch,
              oldRecords);
  std::printf("  store          %9.0f records/s  (%.1f ms a batch)\n", total / storeSeconds,
              1000 * storeSeconds / kBatches);
  std::printf("  limit check    %9.3f ms a batch\n", 1000 * pruneSeconds / kBatches);
  std::printf("  sqlite3 CLI    %9.0f records/s  (%.1f ms a batch, program start included)\n",
              total / cliSeconds, 1000 * cliSeconds / kBatches);
  std::printf("  ratio store/sqlite3 rate: %.2f\n", cliSeconds / storeSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int oldRecords = argc > 2 ? std::atoi(argv[2]) : 1000000;
  std::string pattern = (fs::temp_directory_path() / "sdr-store-bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const auto start = Clock::now();
  AppendBench(dir, appends);
  DeleteBench(dir, oldRecords);
  ServerLogBench(dir, oldRecords);
  fs::remove_all(dir);
  std::printf("\nTotal run %.1f s\n", Seconds(start));
  return 0;
}
