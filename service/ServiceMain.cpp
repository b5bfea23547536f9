#include "service/ServiceMain.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/Event.h"
#include "platform/SystemClock.h"
#include "platform/WaitAny.h"
#include "service/AutoDelete.h"
#include "service/LogEvent.h"
#include "service/ManualRequest.h"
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

std::string SystemMessage(int error) {
  return std::strerror(error);
}

class ServiceLoop {
 public:
  ServiceLoop(ServiceMode mode, store::TSdrDataBase& db) : mode_(mode), db_(db) {}

  int Run() {
    db_.SeedNtpServerList(platform::Clock().NowLocal());
    std::unique_ptr<platform::Event> stop;
    try {
      stop = std::make_unique<platform::Event>(true);
    } catch (const std::system_error& error) {
      Log(std::string("Service CreateEvent: ") + SystemMessage(error.code().value()));
      return 1;
    }
    g_stopFd = stop->fd();
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);

    if (mode_ != ServiceMode::Debug) {
      // A service manager that cannot be told the state gets no half-started service.
      if (!Report("STATUS=Starting")) return Abandon();
      Log("Service start pending");
      if (!Report("READY=1\nSTATUS=Running")) return Abandon();
      Log("Service running");
    }

    statusChanged_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    if (statusChanged_) serverChanged_ = ipc::NamedEvent::Create(ipc::kServerSettingsChangedEvent);
    if (!statusChanged_ || !serverChanged_) {
      Log("Service CreateEventEx: " + SystemMessage(errno));
      statusChanged_.reset();
      return Abandon();
    }

    ReadSchedule(true);
    const ScheduleStep first = PlanAfterChange(schedule_, Now());
    schedule_.next = first.next;
    int waitMs = first.waitMs;

    SetReferenceTimeSource([](TDateTime& lastUtc) {
      ipc::StatusBlock block;
      if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs)) return false;
      lastUtc = block.lastSynchronized;
      return true;
    });
    if (db_.ReadBool("UseNtpServer", true)) StartNtpServer(ReadServerParams(), db_);

    const ipc::PipeQueueHandle queue = ipc::CreatePipeQueue(
        ipc::ManualSyncPipePath(),
        [this](std::span<const std::uint8_t> request) { return OnPipeRequest(request, db_); },
        [this](int error, std::string_view operation) { OnPipeError(error, operation, db_); },
        ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Everyone);
    if (queue == 0) Log("Service CreatePipeQueue: " + SystemMessage(errno));

    Publish();
    Loop(*stop, waitMs);

    if (queue != 0) ipc::DestroyPipeQueue(queue);
    StopSynchronization(db_);
    StopNtpServer(db_);
    StopAutoDelete(db_);
    SetReferenceTimeSource(nullptr);
    ipc::DestroyStatusBlock();
    if (mode_ != ServiceMode::Debug) {
      Report("STATUS=Stopped");
      Log("Service stopped");
    }
    serverChanged_.reset();
    statusChanged_.reset();
    g_stopFd = -1;
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    Log("Process stopped");
    return 0;
  }

 private:
  void Loop(const platform::Event& stop, int waitMs) {
    const std::array<int, 3> objects = {stop.fd(), statusChanged_->fd(), serverChanged_->fd()};
    for (;;) {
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
        if (db_.ReadBool("UseNtpServer", true)) {
          StartNtpServer(ReadServerParams(), db_);
        } else {
          StopNtpServer(db_);
        }
      } else if (index == platform::kWaitTimeout) {
        const ScheduleStep step = PlanAtTimeout(schedule_, Now());
        schedule_.next = step.next;
        waitMs = step.waitMs;
        if (step.startSynchronization) StartSynchronization(false, db_);
        const long day = LocalDayNumber(Now());
        if (day != retentionDay_) {
          StartAutoDelete(db_.ReadInteger("AutoDeleteLogs", 365), db_);
          retentionDay_ = day;
        }
      } else {
        Log("Service WaitForMultipleObjects: " + SystemMessage(errno));
        return;
      }
    }
  }

  void ReadSchedule(bool atStart) {
    if (atStart) schedule_.intervalMinutes = db_.ReadInteger("SynchronizeInterval", 60);
    schedule_.lastSynchronized = LastSynchronizedLocal();
    schedule_.autoSynchronize = db_.ReadBool("AutoSynchronize", true);
    if (!atStart && schedule_.autoSynchronize) {
      schedule_.intervalMinutes = db_.ReadInteger("SynchronizeInterval", 60);
    }
  }

  TDateTime LastSynchronizedLocal() {
    const double utc = db_.ReadFloat("LastSynchronized", 0);
    return utc == 0 ? 0 : store::UniversalToLocal(utc);
  }

  NtpServerParams ReadServerParams() {
    NtpServerParams params;
    params.useIPv4 = db_.ReadBool("OwnNtpUseIPv4", true);
    params.useIPv6 = db_.ReadBool("OwnNtpUseIPv6", false);
    params.stratum = db_.ReadInteger("OwnNtpStratum", 3);
    params.port = std::to_string(db_.ReadInteger("OwnNtpServerPort", 123));
    params.bindAddress = db_.ReadString("OwnNtpServerBind", "0.0.0.0");
    return params;
  }

  void Publish() {
    ipc::StatusBlock block;
    // A name that does not fit the field leaves it empty rather than cut.
    block.SetServerUtf8(db_.ReadString("LastServer", ""));
    block.offset = db_.ReadFloat("LastOffset", 0);
    block.delay = db_.ReadFloat("LastDelay", 0);
    block.lastSynchronized =
        schedule_.lastSynchronized == 0 ? 0 : store::LocalToUniversal(schedule_.lastSynchronized);
    block.nextSynchronization = schedule_.next == 0 ? 0 : store::LocalToUniversal(schedule_.next);
    if (!ipc::WriteDataEx(block, ipc::kStatusWriteTimeoutMs)) {
      Log("Service WriteDataEx: " + SystemMessage(errno));
    }
  }

  bool Report(const char* state) {
    if (mode_ != ServiceMode::Systemd) return true;
    const int rc = sd_notify(0, state);
    if (rc >= 0) return true;
    Log("Service SetServiceStatus: " + SystemMessage(-rc));
    return false;
  }

  int Abandon() {
    g_stopFd = -1;
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    return 1;
  }

  TDateTime Now() const { return platform::Clock().NowLocal(); }
  void Log(const std::string& text) { LogEvent(text, db_); }

  ServiceMode mode_;
  store::TSdrDataBase& db_;
  std::unique_ptr<ipc::NamedEvent> statusChanged_;
  std::unique_ptr<ipc::NamedEvent> serverChanged_;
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
    // A database that fails under the loop ends the service in order; systemd restarts it.
    g_stopFd = -1;  // the stop event is gone with the loop
    LogEvent(std::string("Service: ") + error.what(), db);
    StopSynchronization(db);
    StopNtpServer(db);
    StopAutoDelete(db);
    return 1;
  }
}

}  // namespace sdr::service
