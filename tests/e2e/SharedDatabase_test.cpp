// The service and other programs on one database file at the same time: the service
// logs thousands of served requests and runs synchronizations while a second program
// opens, reads, writes and closes the file over and over, as the configuration program
// and the sqlite3 tool do. Whatever the service commits must be there for the others,
// at once and after a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Paths.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "shared file";
constexpr const char* kSynchronized = "Time synchronized with: 127.0.0.1";

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
    std::string error;
    ASSERT_TRUE(chrony_.Start(error)) << error;
    fixture_.SetServers({{"127.0.0.1", chrony_.port()}});
    port_ = FreeLoopbackPort();
    fixture_.SetOwnServer(port_);
    fixture_.db().WriteBool("AutoSynchronize", false);
    fixture_.db().SetManualPassword(kPassword);
    fixture_.CloseDatabase();
    file_ = paths::DatabaseFile();
    service_ = fixture_.StartForeground("simulated:0.25");
    ASSERT_TRUE(service_->WaitFor("NTP server running", 20s)) << service_->Output();
  }

  struct BusyOutcome {
    std::uint64_t answered = 0;
    int syncsAccepted = 0;
    std::string deletedWal;         // first sighting of a removed WAL the service still holds
    std::string countWentBack;      // what the sqlite3 tool saw when a count went backwards
    std::optional<int> hammerExit;  // nothing: still running at the end
    std::string hammerLog;
  };

  // NTP load on the own server, a manual synchronization every second and the second
  // program on the file, all at once for `duration`; the service's output is read
  // throughout and its descriptors are looked at for a removed WAL.
  BusyOutcome RunBusy(std::chrono::seconds duration) {
    BusyOutcome outcome;
    PrivateDir dir("sdr-hammer");
    PeerProcess hammer;
    std::string error;
    EXPECT_TRUE(
        hammer.Start({SDR_DB_HAMMER_BINARY, file_.string(), std::to_string(duration.count())},
                     dir.path() / "hammer.log", error))
        << error;
    NtpLoad load(port_, 30000);
    std::atomic<bool> stopSyncs{false};
    std::atomic<int> accepted{0};
    std::atomic<bool> syncsDone{false};
    std::thread syncs([&] {
      while (!stopSyncs) {
        std::array<std::uint8_t, 4> reply{};
        const auto request = ipc::EncodePasswordRequest(kPassword);
        if (ipc::CallPipe(ipc::ManualSyncPipePath(), *request, 5000, reply) &&
            ipc::DecodeSyncReply(reply).value_or(-1) == 0) {
          ++accepted;
        }
        for (int i = 0; i < 10 && !stopSyncs; ++i) std::this_thread::sleep_for(100ms);
      }
      syncsDone = true;
    });

    std::int64_t lastSeen = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    auto nextCount = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      service_->Drain(100ms);
      if (outcome.deletedWal.empty()) outcome.deletedWal = DeletedWalOf(service_->pid());
      if (std::chrono::steady_clock::now() >= nextCount) {
        const std::int64_t seen = RowsSeenByAnotherProgram(file_, "ServerLog");
        if (seen < lastSeen && outcome.countWentBack.empty()) {
          outcome.countWentBack = std::to_string(lastSeen) + " -> " + std::to_string(seen);
        }
        lastSeen = std::max(lastSeen, seen);
        nextCount = std::chrono::steady_clock::now() + 500ms;
      }
    }
    // Everything below ends while the service's output is still read: a service blocked
    // on a full pipe would stall the load, the manual requests and the log writer.
    stopSyncs = true;
    std::atomic<bool> loadStopped{false};
    std::thread stopLoad([&] {
      load.Stop();
      loadStopped = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while ((!loadStopped || !syncsDone || !outcome.hammerExit) &&
           std::chrono::steady_clock::now() < giveUp) {
      service_->Drain(100ms);
      if (!outcome.hammerExit) outcome.hammerExit = hammer.WaitExit(0);
    }
    if (!syncsDone) service_->Signal(SIGKILL);  // a manual request that hangs
    stopLoad.join();
    syncs.join();
    outcome.answered = load.Answered();
    outcome.syncsAccepted = accepted;
    outcome.hammerLog = ReadAll(dir.path() / "hammer.log");
    return outcome;
  }

  // Polls the row count another program sees until it equals `expected`; the last count.
  std::int64_t AwaitServerLogRows(std::uint64_t expected, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::int64_t seen = -1;
    while (std::chrono::steady_clock::now() < end) {
      seen = RowsSeenByAnotherProgram(file_, "ServerLog");
      if (seen == static_cast<std::int64_t>(expected)) break;
      service_->Drain(200ms);
    }
    return seen;
  }

  void ExpectBusyPhaseClean(const BusyOutcome& outcome) {
    EXPECT_GE(outcome.answered, 2000u) << "the load reached the own server";
    EXPECT_GE(outcome.syncsAccepted, 1) << "manual synchronizations ran during the load";
    EXPECT_EQ(outcome.deletedWal, "") << "the service writes into a WAL file the others no "
                                         "longer see (another program's close removed it)";
    EXPECT_EQ(outcome.countWentBack, "") << "the ServerLog count seen by sqlite3 went backwards";
    EXPECT_EQ(outcome.hammerExit, std::optional<int>(0))
        << "the second program on the file: " << outcome.hammerLog;
    EXPECT_NE(outcome.hammerLog.find("rounds="), std::string::npos) << outcome.hammerLog;
  }

  ChronyPeer chrony_;
  ServiceFixture fixture_;
  int port_ = 0;
  std::filesystem::path file_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SharedDatabase, EveryCommittedRowIsVisibleToAnotherProgramWhileBothUseTheFile) {
  const BusyOutcome outcome = RunBusy(8s);
  ExpectBusyPhaseClean(outcome);
  // The writer commits every 200 ms; a fresh connection in another process sees one row
  // per answered request.
  EXPECT_EQ(AwaitServerLogRows(outcome.answered, 30s), static_cast<std::int64_t>(outcome.answered))
      << "ServerLog rows seen by sqlite3 against requests the own server answered";

  // A synchronization after the other program has opened and closed the file thousands
  // of times runs to its end and is logged where the others read it.
  const std::size_t from = service_->Output().size();
  const ManualSyncAnswer answer = CallManualSync(kPassword, *service_, 20s);
  ASSERT_TRUE(answer.inTime) << "the manual request was not answered";
  ASSERT_TRUE(answer.replied) << "errno " << answer.error;
  EXPECT_EQ(answer.code, 0);
  EXPECT_TRUE(service_->WaitFor(kSynchronized, 20s, from)) << service_->Output().substr(from, 4000);

  service_->Signal(SIGTERM);
  ASSERT_EQ(service_->Wait(30s), 0) << service_->Output().substr(0, 4000);
  // Every line the service printed as an event is in the event log, in order, for a
  // reader in another process.
  const std::vector<std::string> logged =
      Lines(SqliteTool(file_, "SELECT EVENT FROM EventLog ORDER BY ID"));
  std::size_t at = 0;
  std::size_t events = 0;
  // A successful exchange is reported on the terminal only; its record is the
  // synchronization history.
  auto terminalOnly = [](const std::string& line) {
    for (const char* prefix : {"NTP server connection:", kSynchronized,
                               "Offset: ", "Delay: ", "Stratum: ", "Correction: "}) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return line.empty();
  };
  for (const std::string& line : Lines(service_->Output())) {
    if (terminalOnly(line)) continue;
    ++events;
    while (at < logged.size() && logged[at] != line) ++at;
    EXPECT_LT(at, logged.size()) << "printed but not in the event log: " << line
                                 << "\nthe event log:\n"
                                 << SqliteTool(file_, "SELECT ID, EVENT FROM EventLog ORDER BY ID");
    if (at == logged.size()) break;
    ++at;
  }
  EXPECT_GT(events, 10u);
  EXPECT_EQ(std::stoul(SqliteTool(file_, "SELECT count(*) FROM TimeLog")),
            CountOf(service_->Output(), kSynchronized))
      << "every successful synchronization is in the history";
  EXPECT_EQ(SqliteTool(file_, "PRAGMA integrity_check"), "ok");
}

TEST_F(SharedDatabase, RowsCommittedBeforeAKillSurviveIt) {
  const BusyOutcome outcome = RunBusy(5s);
  ExpectBusyPhaseClean(outcome);
  // Rows the writer has had time to commit; then the service dies without any clean-up.
  AwaitServerLogRows(outcome.answered, 30s);
  service_->Drain(1500ms);
  service_->Signal(SIGKILL);
  EXPECT_EQ(service_->Wait(10s), 128 + SIGKILL);

  EXPECT_EQ(RowsSeenByAnotherProgram(file_, "ServerLog"),
            static_cast<std::int64_t>(outcome.answered))
      << "ServerLog rows after the kill against requests answered before it";
  EXPECT_EQ(SqliteTool(file_, "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".damaged"));

  // The next service run opens the file as it is and goes on logging.
  fixture_.CloseDatabase();
  service_ = fixture_.StartForeground("simulated:0");
  ASSERT_TRUE(service_->WaitFor("NTP server running", 20s)) << service_->Output();
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) answered = NtpAnswers(port_, 500);
  EXPECT_TRUE(answered) << service_->Output();
  EXPECT_GT(AwaitServerLogRows(outcome.answered + 1, 10s),
            static_cast<std::int64_t>(outcome.answered));
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".damaged"))
      << "the restarted service found the file damaged";
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0);
}

}  // namespace
}  // namespace sdr::test
