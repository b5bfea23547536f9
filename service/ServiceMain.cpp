#include "service/ServiceMain.h"

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/SystemMessage.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/Event.h"
#include "platform/RuntimeTrust.h"
#include "platform/Session.h"
#include "platform/SystemClock.h"
#include "platform/UniqueFd.h"
#include "platform/WaitAny.h"
#include "platform/Waits.h"
#include "service/AdminSync.h"
#include "service/AutoDelete.h"
#include "service/DataModes.h"
#include "service/DatabaseFile.h"
#include "service/InstanceLock.h"
#include "service/Journal.h"
#include "service/LineLimiter.h"
#include "service/LogEvent.h"
#include "service/ManualRequest.h"
#include "service/RecentOffsetsWriter.h"
#include "service/ResyncTriggers.h"
#include "service/RunStatusFile.h"
#include "service/Schedule.h"
#include "service/SettingsChanges.h"
#include "service/SettingsRead.h"
#include "service/SignalRoute.h"
#include "service/SyncRecord.h"
#include "service/Synchronization.h"
#include "service/TimeServer.h"
#include "store/CommonList.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

// The configuration program writes a setting on every keystroke and sets its event each
// time: a burst of events is acted on once, this long after the last of them.
constexpr int kSettingsQuietMs = 300;
// A new socket for the own server (address, port, IP version) waits longer: a port typed
// at a person's pace (28570 goes through 2, 28, 285, 2857) is bound once, never a port on
// the way (privileged ones, as root).
constexpr int kServerSocketQuietMs = 1000;

// The service's manager: it owns everything the service starts (every descriptor, timer,
// queue and worker) as members, in the order it makes them, and frees them in one
// function, Release, in reverse order. Every way out (a stop, a failed start, a database
// failure under the loop, which ends the service with exit code 1) goes through it.
class ServiceLoop {
 public:
  ServiceLoop(ServiceMode mode, store::TSdrDataBase& db, ServiceLog& log)
      : mode_(mode), db_(db), log_(log) {}
  ~ServiceLoop() { Release(false); }
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  int Run() {
    // A damaged file was rebuilt when the service opened it: said first, in the journal too.
    LogDatabaseRepairs(log_, db_);
    // The named objects' folder is the service's or root's: in anyone else's, its owner
    // could take the request socket's name or forge the status block.
    try {
      platform::EnsureRuntimeDir();
    } catch (const std::system_error& error) {
      const std::string refusal = platform::RuntimeDirRefusal();
      Log(refusal.empty() ? std::string("Service runtime folder: ") + error.what() : refusal);
      return 1;
    }
    // One service per root: a second one is refused before it tells anyone it runs.
    pid_t holder = 0;
    instance_ = InstanceLock::Take(holder);
    if (!instance_) {
      Log(errno == EEXIST
              ? "Service already running" +
                    (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string())
              : "Service instance lock: " + SystemMessage(errno));
      return 1;
    }
    for (const std::string& line : TightenDataModes()) Log(line);
    // A fresh installation seeds from the list bundled with the programs. A disk without
    // room refuses the writes: the service goes on with what the file holds, and seeds at
    // a later start.
    try {
      store::LoadBundledCommonList(db_, store::BundledCommonListFile());
      db_.SeedNtpServerList(platform::Clock().NowLocal());
    } catch (const store::sqlite::EngineError& e) {
      if (!e.IsNoRoom()) throw;
      Log(std::string("Service first-start seeding: ") + e.what());
    }
    signals_ = SignalRoute::Create();
    if (!signals_) {
      Log(std::string("Service CreateEvent: ") + SystemMessage(errno));
      return 1;
    }

    if (mode_ != ServiceMode::Debug) {
      // A service manager that cannot be told the state gets no half-started service.
      if (!Report("STATUS=Starting")) return 1;
      Log("Service start pending");
      if (!Report("READY=1\nSTATUS=Running")) return 1;
      Log("Service running");
      running_ = true;
    }

    statusChanged_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    if (statusChanged_) serverChanged_ = ipc::NamedEvent::Create(ipc::kServerSettingsChangedEvent);
    if (!statusChanged_ || !serverChanged_) {
      Log("Service CreateEventEx: " + SystemMessage(errno));
      return 1;
    }

    ReadSchedule(true);
    NoteSettingsRead(false);
    if (std::string error; !recentOffsets_.Seed(db_, platform::Clock().NowUtc(), error)) {
      Log("Recent offsets: " + error);
    }
    // Every start is a trigger, like a resume: the clock may have drifted while off.
    schedule_.startPending = true;
    const ScheduleStep first = PlanAtStart(schedule_, Now());
    schedule_.next = first.next;
    int waitMs = first.waitMs;

    statusBlockMade_ = true;
    workers_ = std::make_unique<Workers>(lines_, records_, log_, [](TDateTime& lastUtc) {
      ipc::StatusBlock block;
      if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs)) return false;
      lastUtc = block.lastSynchronized;
      return true;
    });
    // A run's synchronization is in the status block before a waiting caller is answered.
    workers_->synchronization.SetRunEnded([this](const RunStatus& run) {
      PublishOwnSynchronization();
      NoteRunEnded(run);
    });
    if (db_.ReadBool(settings::keys::UseNtpServer)) {
      serverParams_ = ReadServerParams();
      workers_->server.Start(serverParams_, db_);
    }

    manualRequests_ =
        std::make_unique<ManualRequests>(workers_->synchronization, passwords_, lines_, db_);
    queue_ = ipc::CreateAnsweringPipeQueue(
        ipc::ManualSyncPipePath(),
        [this](std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
               ipc::PipeAnswer answer) { manualRequests_->Take(request, peer, std::move(answer)); },
        [this](int error, std::string_view operation) {
          OnPipeError(error, operation, lines_, log_, db_);
        },
        ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Everyone);
    if (!queue_) Log("Service CreatePipeQueue: " + SystemMessage(errno));
    // Root's --sync: the service user's socket, so only root and the service may call.
    adminQueue_ = ipc::CreatePipeQueue(
        AdminSyncPipePath(),
        [this](std::span<const std::uint8_t> request) {
          return OnAdminSyncRequest(request, workers_->synchronization, db_);
        },
        [this](int error, std::string_view operation) {
          OnPipeError(error, operation, lines_, log_, db_);
        },
        1, ipc::kPipeBufferSize, ipc::PipeAccess::Owner);
    if (!adminQueue_) Log("Service CreatePipeQueue: " + SystemMessage(errno));

    std::string missing;
    ResyncOptions resync;
    resync.debounceMs = platform::ScaledWaitMs(resync.debounceMs);
    triggers_ = std::make_unique<ResyncTriggers>(platform::Clock(), resync, missing);
    if (!missing.empty()) Log("Service resynchronization triggers not watched: " + missing);
    settingsQuiet_ =
        platform::UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!settingsQuiet_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    databaseWatch_ = WatchDataFolder();

    Publish();
    Loop(waitMs);
    Release(true);
    return 0;
  }

 private:
  void Loop(int waitMs) {
    for (;;) {
      // The watch of the data folder is made anew when the folder was replaced.
      const std::array<int, 6> objects = {signals_->fd(),       statusChanged_->fd(),
                                          serverChanged_->fd(), triggers_->fd(),
                                          settingsQuiet_.get(), databaseWatch_.get()};
      const auto waitStart = std::chrono::steady_clock::now();
      const int index = platform::WaitAny(objects, waitMs);
      // Events do not postpone the schedule's own time-out.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - waitStart);
      const int leftMs = std::max(0, waitMs - static_cast<int>(spent.count()));
      if (index == 0) {
        const SignalRoute::Arrived arrived = signals_->Take();
        waitMs = leftMs;
        if (arrived.reload) {
          // SIGHUP: the work of both settings events, and a line saying what changed.
          statusPending_ = serverPending_ = reloadPending_ = true;
          ArmSettingsQuiet();
        }
        if (!arrived.stop) continue;
        if (mode_ != ServiceMode::Debug) {
          Report("STOPPING=1\nSTATUS=Stopping");  // failures are logged; the stop goes on
          Log("Service stop pending");
        }
        return;
      }
      if (index == 1 || index == 2) {
        if (index == 1) {
          statusChanged_->Drain();
          statusPending_ = true;
        } else {
          serverChanged_->Drain();
          serverPending_ = true;
          lastServerEvent_ = std::chrono::steady_clock::now();
        }
        ArmSettingsQuiet();
        waitMs = leftMs;
      } else if (index == 3) {
        const std::optional<std::string> reasons = triggers_->Handle();
        // What the clock did while someone else set it or the machine slept says nothing
        // about its frequency.
        if (triggers_->TakeClockDisturbed()) records_.Frequency().Forget();
        if (reasons && schedule_.autoSynchronize) {
          Log("Resynchronization: " + *reasons);
          workers_->synchronization.Start(false, db_);
        }
        waitMs = leftMs;
      } else if (index == 4) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n =
            read(settingsQuiet_.get(), &expirations, sizeof expirations);
        waitMs = leftMs;
        if (std::exchange(serverPending_, false)) {
          const int socketWaitMs = ApplyServerSettings();
          if (socketWaitMs > 0) {
            serverPending_ = true;
            ArmSettingsQuiet(socketWaitMs);
          }
        }
        if (std::exchange(statusPending_, false)) waitMs = ScheduleChanged();
        NoteSettingsRead(std::exchange(reloadPending_, false));
      } else if (index == 5) {
        waitMs = leftMs;
        if (DatabaseFileTouched()) {
          FollowDatabaseFile(log_, db_);
          waitMs = ScheduleChanged();
        }
      } else if (index == platform::kWaitTimeout) {
        if (FollowDatabaseFile(log_, db_)) ScheduleChanged();
        lines_.Flush(log_, db_, false);
        const ScheduleStep step = PlanAtTimeout(schedule_, Now());
        schedule_.next = step.next;
        waitMs = step.waitMs;
        if (step.startSynchronization) {
          if (schedule_.startPending) {
            Log("Resynchronization: service start");
            schedule_.startPending = false;
            Publish();  // the next run is an interval away now, not due
          }
          workers_->synchronization.Start(false, db_);
        }
        const long day = LocalDayNumber(Now());
        if (day != retentionDay_) {
          workers_->retention.Start(ReadCheckedInteger(log_, db_, settings::keys::AutoDeleteLogs),
                                    db_);
          retentionDay_ = day;
        }
      } else {
        Log("Service WaitForMultipleObjects: " + SystemMessage(errno));
        return;
      }
    }
  }

  void ArmSettingsQuiet(int ms = kSettingsQuietMs) {
    itimerspec quiet{};
    quiet.it_value.tv_sec = ms / 1000;
    quiet.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
    timerfd_settime(settingsQuiet_.get(), 0, &quiet, nullptr);
  }

  // The schedule and the status block after the settings changed; the next wait.
  int ScheduleChanged() {
    ReadSchedule(false);
    const ScheduleStep step = PlanAfterChange(schedule_, Now());
    schedule_.next = step.next;
    Publish();
    return step.waitMs;
  }

  // A changed address, port or IP version moves the server to a new socket once no further
  // event came for kServerSocketQuietMs; until then the milliseconds left are returned. A
  // changed stratum is announced from the next reply on and a changed rate limit applies
  // from the next request on, on the same socket, so that no request is lost; unchanged
  // settings leave it as it is.
  int ApplyServerSettings() {
    NtpServer& server = workers_->server;
    if (!db_.ReadBool(settings::keys::UseNtpServer)) {
      server.Stop(db_);
      return 0;
    }
    const NtpServerParams params = ReadServerParams();
    NtpServerParams sameSocket = params;
    sameSocket.stratum = serverParams_.stratum;
    sameSocket.rateLimit = serverParams_.rateLimit;
    // What the socket in use takes in place.
    const auto applyInPlace = [&] {
      if (!server.Running()) return;
      if (params.stratum != serverParams_.stratum) {
        server.SetStratum(params.stratum);
        Log("NTP server stratum: " + std::to_string(params.stratum));
        serverParams_.stratum = params.stratum;
      }
      if (params.rateLimit != serverParams_.rateLimit) {
        server.SetRateLimit(params.rateLimit);
        Log("NTP server rate limit: " + RateLimitText(params.rateLimit));
        serverParams_.rateLimit = params.rateLimit;
      }
    };
    if (sameSocket != serverParams_) {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - lastServerEvent_);
      const int leftMs = kServerSocketQuietMs - static_cast<int>(quiet.count());
      if (leftMs > 0) {
        applyInPlace();  // meanwhile, on the socket in use
        return leftMs;
      }
    }
    if (server.Running()) {
      if (sameSocket == serverParams_ && params != serverParams_) {
        applyInPlace();
        return 0;
      }
      if (sameSocket != serverParams_) server.Stop(db_);
    }
    serverParams_ = params;
    server.Start(params, db_);
    return 0;
  }

  platform::UniqueFd WatchDataFolder() {
    platform::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd || inotify_add_watch(fd.get(), db_.FileName().parent_path().c_str(),
                                 IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      Log("Service database watch: " + SystemMessage(errno));
      return {};
    }
    return fd;
  }

  // Reads what happened in the data folder: true when it concerned the database file
  // itself (created, deleted, renamed) or the folder as a whole.
  bool DatabaseFileTouched() {
    const std::string name = db_.FileName().filename().string();
    alignas(inotify_event) char buffer[4096];
    bool touched = false;
    bool folderGone = false;
    for (;;) {
      const ssize_t n = read(databaseWatch_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const char* eventName = buffer + at + sizeof event;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
          touched = true;
          folderGone = folderGone || (event.mask & IN_Q_OVERFLOW) == 0;
        } else if (event.len > 0 && name == eventName) {
          touched = true;
        }
        at += sizeof event + event.len;
      }
    }
    // A folder removed as a whole is made again with the file; watch the new one.
    if (folderGone) {
      FollowDatabaseFile(log_, db_);
      databaseWatch_ = WatchDataFolder();
    }
    return touched;
  }

  void ReadSchedule(bool atStart) {
    {
      std::lock_guard guard(runsLock_);
      schedule_.synchronizedSinceStart = runs_.synchronizedSinceStart;
      schedule_.failedRuns = runs_.failedRuns;
      schedule_.lastFailure = runs_.lastFailure;
    }
    if (atStart) {
      schedule_.intervalMinutes =
          ReadCheckedInteger(log_, db_, settings::keys::SynchronizeInterval);
    }
    schedule_.lastSynchronized = LastSynchronizedLocal();
    schedule_.autoSynchronize = db_.ReadBool(settings::keys::AutoSynchronize);
    if (!atStart && schedule_.autoSynchronize) {
      schedule_.intervalMinutes =
          ReadCheckedInteger(log_, db_, settings::keys::SynchronizeInterval);
    }
    intervalMinutes_ = schedule_.intervalMinutes;
  }

  TDateTime LastSynchronizedLocal() {
    double utc = db_.ReadFloat(settings::keys::LastSynchronized);
    // A synchronization whose record the database refused (a full disk) still counts.
    if (const auto own = records_.Last(); own && own->utc > utc) utc = own->utc;
    return utc == 0 ? 0 : store::UniversalToLocal(utc);
  }

  NtpServerParams ReadServerParams() {
    NtpServerParams params;
    params.useIPv4 = db_.ReadBool(settings::keys::OwnNtpUseIPv4);
    params.useIPv6 = db_.ReadBool(settings::keys::OwnNtpUseIPv6);
    params.stratum = ReadCheckedInteger(log_, db_, settings::keys::OwnNtpStratum);
    // As stored: the server checks it against the key's entry and refuses to bind a port
    // the entry refuses rather than fall back to another one.
    params.port = db_.ReadString(settings::keys::OwnNtpServerPort);
    params.bindAddress = db_.ReadString(settings::keys::OwnNtpServerBind);
    params.rateLimit.enabled = db_.ReadBool(settings::keys::OwnNtpRateLimit);
    params.rateLimit.interval = ReadCheckedInteger(log_, db_, settings::keys::OwnNtpRateInterval);
    params.rateLimit.burst = ReadCheckedInteger(log_, db_, settings::keys::OwnNtpRateBurst);
    params.rateLimit.leak = ReadCheckedInteger(log_, db_, settings::keys::OwnNtpRateLeak);
    return params;
  }

  void Publish() {
    ipc::StatusBlock block;
    std::string server = db_.ReadString(settings::keys::LastServer);
    block.offset = db_.ReadFloat(settings::keys::LastOffset);
    block.delay = db_.ReadFloat(settings::keys::LastDelay);
    std::string correction = db_.ReadString(settings::keys::LastCorrection);
    // This process's own synchronization when the database could not record it.
    if (const auto own = records_.Last();
        own && own->utc > db_.ReadFloat(settings::keys::LastSynchronized)) {
      server = own->server;
      block.offset = own->offsetSeconds;
      block.delay = own->delaySeconds;
      correction = own->slewed ? "slewed" : "stepped";
    }
    // A name that does not fit the field leaves it empty rather than cut.
    block.SetServerUtf8(server);
    block.lastSynchronized =
        schedule_.lastSynchronized == 0 ? 0 : store::LocalToUniversal(schedule_.lastSynchronized);
    block.nextSynchronization = schedule_.next == 0 ? 0 : store::LocalToUniversal(schedule_.next);
    if (!ipc::WriteDataEx(block, ipc::kStatusWriteTimeoutMs)) {
      Log("Service WriteDataEx: " + SystemMessage(errno));
    }
    // systemctl status shows the same as the status block, and a failure since the last
    // synchronization with its time.
    std::string status =
        SynchronizationStatus(server, block.offset, block.delay, block.lastSynchronized,
                              block.nextSynchronization, correction);
    {
      std::lock_guard guard(runsLock_);
      if (runs_.failedRuns > 0 &&
          (!runs_.synchronizedSinceStart || runs_.lastFailure >= schedule_.lastSynchronized)) {
        status += FailureStatus(store::LocalToUniversal(runs_.lastFailure), runs_.failedRuns,
                                runs_.failure);
      }
    }
    Report(("STATUS=" + status).c_str());
  }

  // On the run's thread: this process's newest synchronization into the status block
  // (server, offset, delay, time); the schedule's next run follows from the main loop.
  void PublishOwnSynchronization() {
    const std::optional<SyncRecord> own = records_.Last();
    if (!own) return;
    if (std::string error;
        !recentOffsets_.Add({own->utc, own->offsetSeconds, !own->slewed}, error)) {
      Log("Recent offsets: " + error);
    }
    ipc::StatusBlock block;
    if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs) || own->utc <= block.lastSynchronized) {
      return;
    }
    block.server.clear();
    block.SetServerUtf8(own->server);
    block.offset = own->offsetSeconds;
    block.delay = own->delaySeconds;
    block.lastSynchronized = own->utc;
    // The next run an interval after this one, as the schedule will plan it.
    if (block.nextSynchronization != 0) {
      block.nextSynchronization = own->utc + intervalMinutes_.load() / 1440.0;
    }
    ipc::WriteDataEx(block, ipc::kStatusWriteTimeoutMs);
  }

  // The settings as the service read them last; after a reload, a line with what changed
  // since.
  void NoteSettingsRead(bool reload) {
    try {
      SettingsSnapshot now = ReadSettingsSnapshot(db_);
      if (reload) Log("Settings read again: " + DescribeChanges(settingsSeen_, now));
      settingsSeen_ = std::move(now);
    } catch (const std::exception& e) {
      if (reload) Log(std::string("Settings read again: ") + e.what());
    }
  }

  // On the run's thread: what the schedule and the status need of the run's end; the
  // loop is woken to take it in.
  void NoteRunEnded(const RunStatus& run) {
    {
      std::lock_guard guard(runsLock_);
      if (run.result == kSyncOk) {
        runs_.synchronizedSinceStart = true;
        runs_.failedRuns = 0;
      } else {
        ++runs_.failedRuns;
        runs_.lastFailure = store::UniversalToLocal(run.finishedUtc);
        runs_.failure = run.error;
      }
    }
    ipc::SetNamedEvent(ipc::kStatusChangedEvent);
  }

  bool Report(const char* state) {
    if (mode_ != ServiceMode::Systemd) return true;
    const int rc = sd_notify(0, state);
    if (rc >= 0) return true;
    Log("Service SetServiceStatus: " + SystemMessage(-rc));
    return false;
  }

  TDateTime Now() const { return platform::Clock().NowLocal(); }
  void Log(const std::string& text) { log_.Event(text, db_); }

  // Frees what Run made, in reverse order; orderly: the end of a stop, with its state
  // reports. Runs once; the destructor calls it for every other way out.
  void Release(bool orderly) noexcept {
    if (released_) return;
    released_ = true;
    try {
      // A run going on ends first, a run somebody waits for included: the queues below
      // wait for their callers, and nothing may be applied once the stop began.
      if (workers_) workers_->synchronization.Close();
      databaseWatch_.Reset();
      settingsQuiet_.Reset();
      triggers_.reset();
      adminQueue_.reset();
      queue_.reset();
      // A check that waits for its run gets the run's end (canceled) before it is joined.
      if (manualRequests_) manualRequests_->Close();
      if (workers_) workers_->Stop(db_);
      manualRequests_.reset();
      workers_.reset();
      if (std::exchange(statusBlockMade_, false)) ipc::DestroyStatusBlock();
      if (orderly) {
        lines_.Flush(log_, db_, true);
        if (running_) {
          Report("STATUS=Stopped");
          Log("Service stopped");
        }
      }
      serverChanged_.reset();
      statusChanged_.reset();
      signals_.reset();
      if (orderly) Log("Process stopped");
      instance_.reset();
    } catch (...) {
      // A failing step (a log line on a broken disk) leaves nothing more to free here
      // than the members' own destructors free.
    }
  }

  // The workers, made together in this order and stopped in reverse.
  struct Workers {
    Workers(LineLimiter& lines, SyncRecords& records, ServiceLog& log,
            ReferenceTimeSource reference)
        : retention(log),
          server(lines, records, log, std::move(reference)),
          synchronization(records, log) {}
    void Stop(store::TSdrDataBase& db) {
      synchronization.Stop(db);
      server.Stop(db);
      retention.Stop(db);
    }
    AutoDeleteTask retention;
    NtpServer server;
    SynchronizationTask synchronization;
  };

  ServiceMode mode_;
  store::TSdrDataBase& db_;
  // Every line of the loop and its workers; the program's, which outlives the loop so
  // that a failure that ends it can still be told.
  ServiceLog& log_;
  bool released_ = false;
  bool running_ = false;  // "Service running" was told
  // The lines others can provoke (a remote, a local user, a failing disk), bounded; the
  // workers and queues that log them get it, and it outlives them.
  LineLimiter lines_;
  // This process's own last synchronization: the run notes it, the own server and the
  // status read it.
  SyncRecords records_;
  // How the runs since the start went: written by the run's thread at its end, read by
  // the loop for the schedule and the status.
  struct RunsSinceStart {
    bool synchronizedSinceStart = false;
    int failedRuns = 0;
    TDateTime lastFailure = 0;  // local
    std::string failure;
  };
  std::mutex runsLock_;
  RunsSinceStart runs_;
  // What the last reading of the settings found, and a reload waiting for the quiet time.
  SettingsSnapshot settingsSeen_;
  bool reloadPending_ = false;
  // The schedule's interval for the run's thread, which publishes its synchronization.
  std::atomic<int> intervalMinutes_{60};
  // In the order of creation; freed in reverse by Release.
  std::unique_ptr<InstanceLock> instance_;
  std::unique_ptr<SignalRoute> signals_;
  std::unique_ptr<ipc::NamedEvent> statusChanged_;
  std::unique_ptr<ipc::NamedEvent> serverChanged_;
  bool statusBlockMade_ = false;
  std::unique_ptr<Workers> workers_;
  PasswordGuard passwords_;
  std::unique_ptr<ManualRequests> manualRequests_;
  std::unique_ptr<ipc::PipeQueue> queue_;
  std::unique_ptr<ipc::PipeQueue> adminQueue_;
  std::unique_ptr<ResyncTriggers> triggers_;
  platform::UniqueFd settingsQuiet_;
  platform::UniqueFd databaseWatch_;
  bool statusPending_ = false;
  bool serverPending_ = false;
  // The last day's offsets for the Control-Center.
  RecentOffsetsWriter recentOffsets_;
  // The last server-settings event: a new socket waits for kServerSocketQuietMs of quiet.
  std::chrono::steady_clock::time_point lastServerEvent_{};
  NtpServerParams serverParams_;
  ScheduleState schedule_;
  long retentionDay_ = 0;
};

}  // namespace

int ServiceMain(ServiceMode mode, store::TSdrDataBase& db, ServiceLog& log) {
  try {
    return ServiceLoop(mode, db, log).Run();
  } catch (const std::exception& error) {
    // A database that fails under the loop ends the service in order (the loop's
    // members are gone by now, its workers stopped); systemd restarts it.
    log.Event(std::string("Service: ") + error.what(), db);
    return 1;
  }
}

}  // namespace sdr::service
