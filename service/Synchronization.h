#pragma once
// Setting the clock from an NTP server. A synchronization run is one worker thread
// that walks the configured server list in its stored order, makes a burst of
// exchanges per server until one succeeds, slews or steps the clock by the measured
// offset (ClockCorrection) and records it.
// Its result is a sync result code (below), handed back to a manual request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/WorkerTask.h"
#include "service/OutageLines.h"
#include "service/RunStatusFile.h"
#include "service/SyncRecord.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

// Sync result codes.
inline constexpr int kSyncOk = 0;             // synchronized, or a start without waiting began
inline constexpr int kSyncStillRunning = 1;   // a run is going on, nothing started
inline constexpr int kSyncNotStarted = 2;     // could not start, or the server list is empty
inline constexpr int kSyncNoConnection = 3;   // no network connection (check switched on)
inline constexpr int kSyncUnused = 4;         // never produced
inline constexpr int kSyncFailed = 5;         // no server gave a usable answer, or canceled
inline constexpr int kSyncWaitTimeout = 6;    // a waiting start gave up; the run goes on
inline constexpr int kSyncWrongPassword = 7;  // manual request with a wrong password

// How long a waiting start waits for its run, and the pause between two servers (also
// the point where a stop cancels the run).
inline constexpr int kSyncWaitMs = 30000;
inline constexpr int kSyncServerPauseMs = 1000;

// The service's one synchronization run. Start and stop only ever try its lock, so a
// busy one answers "still running" at once; its stop event is reset only by a start.
// Its owner outlives every caller; going away, it stops a run still going and waits.
class SynchronizationTask {
 public:
  // Each run records its synchronization in records and logs through log; both outlive
  // the task.
  SynchronizationTask(SyncRecords& records, ServiceLog& log) : records_(records), log_(log) {}
  ~SynchronizationTask();
  SynchronizationTask(const SynchronizationTask&) = delete;
  SynchronizationTask& operator=(const SynchronizationTask&) = delete;

  // Starts a run. With wait, blocks up to kSyncWaitMs for its end and returns its code;
  // without, returns 0 as soon as the thread exists. A waited run (somebody waits for
  // its answer) spaces its burst's exchanges 50 ms apart, an automatic one 250 ms.
  // Logs through mainDb.
  int Start(bool wait, store::TSdrDataBase& mainDb);
  // Start(true), and when a run is already going on, waits (up to kSyncWaitMs) for that
  // run and returns its result instead of "still running".
  int StartOrJoin(store::TSdrDataBase& mainDb);
  // Asks a running run to end and waits for it. Logs through mainDb.
  void Stop(store::TSdrDataBase& mainDb);
  // The service is stopping: a run going on ends at its next look at the stop (within
  // about a second) without applying anything, even one a waiting caller holds, and no
  // new run starts (kSyncNotStarted). Waits at most for a run nobody waits for to notice.
  void Close();
  ServiceLog& Log() const { return log_; }

  // Called on the run's thread when a run has ended and its result is recorded, before a
  // waiting start returns: the owner publishes what the run did.
  using RunEnded = std::function<void(const RunStatus& run)>;
  void SetRunEnded(RunEnded runEnded);

 private:
  SyncRecords& records_;
  ServiceLog& log_;
  std::atomic<bool> closed_{false};
  // Within an outage each different line of the runs is written once.
  OutageLines outage_;
  // The refused priority is told by the first run of the service's start only.
  std::atomic<bool> priorityTold_{false};
  std::mutex runEndedLock_;
  RunEnded runEnded_;
  platform::WorkerTask task_;
};

// What one run reads from the settings, once, before its first exchange.
struct SyncSettings {
  int timeoutMs = 5000;
  bool useSocks = false;
  int socksType = 0;  // 0 SOCKS5, 1 SOCKS4
  std::string socksServer;
  std::string socksPort;
  std::string socksUsername;
  std::string socksPassword;
  bool preferIPv4 = false;
  // Offsets below it (seconds) are slewed, larger ones stepped; 0 always steps.
  double stepThresholdSeconds = 0.128;
  // The time between runs, for the kernel loop's time constant.
  std::int64_t pollIntervalSeconds = 3600;
};

// The run's settings from the database (may throw as the database does).
SyncSettings ReadSyncSettings(ServiceLog& log, store::TSdrDataBase& db);
// Only what decides the correction (threshold and poll interval), for the console's
// exchange, which goes without proxy and without the IPv4 preference.
void ReadCorrectionSettings(ServiceLog& log, store::TSdrDataBase& db, SyncSettings& settings);

// One exchange with one server: measure, slew or step the clock, record the settings
// and a time-log record, set the status-changed event, note it in records. True when
// the clock was corrected. Every failure is one log line through db.
bool SynchronizeWithServer(const std::string& server, const std::string& port,
                           const SyncSettings& settings, SyncRecords& records, ServiceLog& log,
                           store::TSdrDataBase& db);

// Whether a usable default route exists (IPv4 or IPv6).
bool CheckInternetConnection();

// Sets a machine-wide named event; failures are logged through db.
void SignalNamedEvent(std::string_view name, ServiceLog& log, store::TSdrDataBase& db);

}  // namespace sdr::service
