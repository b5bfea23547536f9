#include "service/ServiceMain.h"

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
#include <utility>
#include <memory>
#include <optional>
#include <string>

#include "common/SystemMessage.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/Event.h"
#include "platform/SystemClock.h"
#include "platform/WaitAny.h"
#include "service/AutoDelete.h"
#include "store/CommonList.h"
#include "service/Journal.h"
#include "service/LogEvent.h"
#include "service/AdminSync.h"
#include "service/ManualRequest.h"
#include "service/ReloadRequest.h"
#include "service/ResyncTriggers.h"
#include "service/Schedule.h"
#include "service/Synchronization.h"
#include "service/TimeServer.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

std::atomic<int> g_stopFd{-1};

void OnStopSignal(int) {
  RequestServiceStop();
}

// Runs its action once: when told to, or at the latest when it goes. The loop holds
// one for each thing it starts, in the order it starts them, so that every way out
// (a stop, a failed start, a database failure under the loop) takes them down in
// reverse order.
class Teardown {
 public:
  Teardown() = default;
  explicit Teardown(std::function<void()> action) : action_(std::move(action)) {}
  Teardown(Teardown&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  Teardown& operator=(Teardown&& other) noexcept {
    if (this != &other) {
      Run();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  ~Teardown() { Run(); }

  void Run() noexcept {
    if (!action_) return;
    auto action = std::exchange(action_, nullptr);
    try {
      action();
    } catch (...) {
      // A teardown step that fails leaves the others to run.
    }
  }

 private:
  std::function<void()> action_;
};

class ServiceLoop {
 public:
  ServiceLoop(ServiceMode mode, store::TSdrDataBase& db) : mode_(mode), db_(db) {}

  int Run() {
    // A fresh installation seeds from the list bundled with the programs.
    store::LoadBundledCommonList(db_, store::BundledCommonListFile());
    db_.SeedNtpServerList(platform::Clock().NowLocal());
    try {
      stop_ = std::make_unique<platform::Event>(true);
    } catch (const std::system_error& error) {
      Log(std::string("Service CreateEvent: ") + SystemMessage(error.code().value()));
      return 1;
    }
    g_stopFd = stop_->fd();
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);
    signals_ = Teardown([] {
      g_stopFd = -1;
      std::signal(SIGTERM, SIG_DFL);
      std::signal(SIGINT, SIG_DFL);
    });

    if (mode_ != ServiceMode::Debug) {
      // A service manager that cannot be told the state gets no half-started service.
      if (!Report("STATUS=Starting")) return 1;
      Log("Service start pending");
      if (!Report("READY=1\nSTATUS=Running")) return 1;
      Log("Service running");
    }

    statusChanged_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    if (statusChanged_) serverChanged_ = ipc::NamedEvent::Create(ipc::kServerSettingsChangedEvent);
    if (!statusChanged_ || !serverChanged_) {
      Log("Service CreateEventEx: " + SystemMessage(errno));
      return 1;
    }
    // SIGHUP reads the settings again: the work of both named events.
    InstallReloadSignal(statusChanged_->fd(), serverChanged_->fd());
    reload_ = Teardown([] { RemoveReloadSignal(); });

    ReadSchedule(true);
    // Every start is a trigger, like a resume: the clock may have drifted while off.
    schedule_.startPending = true;
    const ScheduleStep first = PlanAtStart(schedule_, Now());
    schedule_.next = first.next;
    int waitMs = first.waitMs;

    statusBlock_ = Teardown([] { ipc::DestroyStatusBlock(); });
    SetReferenceTimeSource([](TDateTime& lastUtc) {
      ipc::StatusBlock block;
      if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs)) return false;
      lastUtc = block.lastSynchronized;
      return true;
    });
    reference_ = Teardown([] { SetReferenceTimeSource(nullptr); });
    workers_ = Teardown([this] {
      StopSynchronization(db_);
      StopNtpServer(db_);
      StopAutoDelete(db_);
    });
    if (db_.ReadBool(settings::keys::UseNtpServer)) {
      serverParams_ = ReadServerParams();
      StartNtpServer(serverParams_, db_);
    }

    queue_ = ipc::CreatePipeQueue(
        ipc::ManualSyncPipePath(),
        [this](std::span<const std::uint8_t> request) { return OnPipeRequest(request, db_); },
        [this](int error, std::string_view operation) { OnPipeError(error, operation, db_); },
        ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Everyone);
    if (!queue_) Log("Service CreatePipeQueue: " + SystemMessage(errno));
    // Root's --sync: the service user's socket, so only root and the service may call.
    adminQueue_ = ipc::CreatePipeQueue(
        AdminSyncPipePath(),
        [this](std::span<const std::uint8_t> request) { return OnAdminSyncRequest(request, db_); },
        [this](int error, std::string_view operation) { OnPipeError(error, operation, db_); }, 1,
        ipc::kPipeBufferSize, ipc::PipeAccess::Owner);
    if (!adminQueue_) Log("Service CreatePipeQueue: " + SystemMessage(errno));

    std::string missing;
    triggers_ = std::make_unique<ResyncTriggers>(platform::Clock(), ResyncOptions{}, missing);
    if (!missing.empty()) Log("Service resynchronization triggers not watched: " + missing);

    Publish();
    Loop(waitMs);

    // The same order as an unplanned end takes through the members, with the
    // state reports in between.
    triggers_.reset();
    queue_.reset();
    adminQueue_.reset();
    workers_.Run();
    reference_.Run();
    statusBlock_.Run();
    if (mode_ != ServiceMode::Debug) {
      Report("STATUS=Stopped");
      Log("Service stopped");
    }
    reload_.Run();
    serverChanged_.reset();
    statusChanged_.reset();
    signals_.Run();
    Log("Process stopped");
    return 0;
  }

 private:
  void Loop(int waitMs) {
    const std::array<int, 4> objects = {stop_->fd(), statusChanged_->fd(), serverChanged_->fd(),
                                        triggers_->fd()};
    for (;;) {
      const auto waitStart = std::chrono::steady_clock::now();
      const int index = platform::WaitAny(objects, waitMs);
      if (index == 0) {
        if (mode_ != ServiceMode::Debug) {
          Report("STOPPING=1\nSTATUS=Stopping");  // failures are logged; the stop goes on
          Log("Service stop pending");
        }
        return;
      }
      if (index == 1) {
        statusChanged_->Drain();
        ReadSchedule(false);
        const ScheduleStep step = PlanAfterChange(schedule_, Now());
        schedule_.next = step.next;
        waitMs = step.waitMs;
        Publish();
      } else if (index == 2) {
        serverChanged_->Drain();
        if (db_.ReadBool(settings::keys::UseNtpServer)) {
          // Changed address, port or stratum move a running server; unchanged ones leave
          // it as it is.
          const NtpServerParams params = ReadServerParams();
          if (NtpServerRunning() && !(params == serverParams_)) StopNtpServer(db_);
          serverParams_ = params;
          StartNtpServer(params, db_);
        } else {
          StopNtpServer(db_);
        }
      } else if (index == 3) {
        if (const std::optional<std::string> reasons = triggers_->Handle();
            reasons && schedule_.autoSynchronize) {
          Log("Resynchronization: " + *reasons);
          StartSynchronization(false, db_);
        }
        // Events do not postpone the schedule's own time-out.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - waitStart);
        waitMs = std::max(0, waitMs - static_cast<int>(spent.count()));
      } else if (index == platform::kWaitTimeout) {
        const ScheduleStep step = PlanAtTimeout(schedule_, Now());
        schedule_.next = step.next;
        waitMs = step.waitMs;
        if (step.startSynchronization) {
          if (schedule_.startPending) {
            Log("Resynchronization: service start");
            schedule_.startPending = false;
            Publish();  // the next run is an interval away now, not due
          }
          StartSynchronization(false, db_);
        }
        const long day = LocalDayNumber(Now());
        if (day != retentionDay_) {
          StartAutoDelete(db_.ReadInteger(settings::keys::AutoDeleteLogs), db_);
          retentionDay_ = day;
        }
      } else {
        Log("Service WaitForMultipleObjects: " + SystemMessage(errno));
        return;
      }
    }
  }

  void ReadSchedule(bool atStart) {
    if (atStart) schedule_.intervalMinutes = db_.ReadInteger(settings::keys::SynchronizeInterval);
    schedule_.lastSynchronized = LastSynchronizedLocal();
    schedule_.autoSynchronize = db_.ReadBool(settings::keys::AutoSynchronize);
    if (!atStart && schedule_.autoSynchronize) {
      schedule_.intervalMinutes = db_.ReadInteger(settings::keys::SynchronizeInterval);
    }
  }

  TDateTime LastSynchronizedLocal() {
    const double utc = db_.ReadFloat(settings::keys::LastSynchronized);
    return utc == 0 ? 0 : store::UniversalToLocal(utc);
  }

  NtpServerParams ReadServerParams() {
    NtpServerParams params;
    params.useIPv4 = db_.ReadBool(settings::keys::OwnNtpUseIPv4);
    params.useIPv6 = db_.ReadBool(settings::keys::OwnNtpUseIPv6);
    params.stratum = db_.ReadInteger(settings::keys::OwnNtpStratum);
    params.port = std::to_string(db_.ReadInteger(settings::keys::OwnNtpServerPort));
    params.bindAddress = db_.ReadString(settings::keys::OwnNtpServerBind);
    return params;
  }

  void Publish() {
    ipc::StatusBlock block;
    // A name that does not fit the field leaves it empty rather than cut.
    block.SetServerUtf8(db_.ReadString(settings::keys::LastServer));
    block.offset = db_.ReadFloat(settings::keys::LastOffset);
    block.delay = db_.ReadFloat(settings::keys::LastDelay);
    block.lastSynchronized =
        schedule_.lastSynchronized == 0 ? 0 : store::LocalToUniversal(schedule_.lastSynchronized);
    block.nextSynchronization = schedule_.next == 0 ? 0 : store::LocalToUniversal(schedule_.next);
    if (!ipc::WriteDataEx(block, ipc::kStatusWriteTimeoutMs)) {
      Log("Service WriteDataEx: " + SystemMessage(errno));
    }
    // systemctl status shows the same as the status block.
    Report(("STATUS=" + SynchronizationStatus(db_.ReadString(settings::keys::LastServer),
                                              block.offset, block.delay, block.lastSynchronized,
                                              block.nextSynchronization))
               .c_str());
  }

  bool Report(const char* state) {
    if (mode_ != ServiceMode::Systemd) return true;
    const int rc = sd_notify(0, state);
    if (rc >= 0) return true;
    Log("Service SetServiceStatus: " + SystemMessage(-rc));
    return false;
  }

  TDateTime Now() const { return platform::Clock().NowLocal(); }
  void Log(const std::string& text) { LogEvent(text, db_); }

  ServiceMode mode_;
  store::TSdrDataBase& db_;
  // In the order of creation; destroyed in reverse on every way out of Run.
  std::unique_ptr<platform::Event> stop_;
  Teardown signals_;
  std::unique_ptr<ipc::NamedEvent> statusChanged_;
  std::unique_ptr<ipc::NamedEvent> serverChanged_;
  Teardown reload_;
  Teardown statusBlock_;
  Teardown reference_;
  Teardown workers_;
  std::unique_ptr<ipc::PipeQueue> queue_;
  std::unique_ptr<ipc::PipeQueue> adminQueue_;
  std::unique_ptr<ResyncTriggers> triggers_;
  NtpServerParams serverParams_;
  ScheduleState schedule_;
  long retentionDay_ = 0;
};

}  // namespace

void RequestServiceStop() {
  const int fd = g_stopFd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // write() is async-signal-safe; the event is a manual-reset eventfd.
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

int ServiceMain(ServiceMode mode, store::TSdrDataBase& db) {
  try {
    return ServiceLoop(mode, db).Run();
  } catch (const std::exception& error) {
    // A database that fails under the loop ends the service in order (the loop's
    // members are gone by now, its workers stopped); systemd restarts it.
    LogEvent(std::string("Service: ") + error.what(), db);
    return 1;
  }
}

}  // namespace sdr::service
