#include "service/AutoDelete.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <string>

#include "platform/SystemClock.h"
#include "platform/WorkerTask.h"
#include "service/LogEvent.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

int AutoDeleteThread(const platform::Event& stop, int days, ServiceLog& log) {
  const TDateTime cutoff = RetentionCutoff(platform::Clock().NowLocal(), days);
  try {
    store::TSdrDataBase db;
    struct Step {
      std::int64_t (store::TSdrDataBase::*remove)(TDateTime);
      const char* line;
    };
    static constexpr Step kSteps[] = {
        {&store::TSdrDataBase::DeleteEventsBefore, "Deleted in event log: "},
        {&store::TSdrDataBase::DeleteTimeLogBefore, "Deleted in time log: "},
        {&store::TSdrDataBase::DeleteServerLogBefore, "Deleted in server log: "},
    };
    // The stop is looked at between tables only: a table's deletion always finishes.
    for (const Step& step : kSteps) {
      if (stop.IsSet()) return 0;
      const std::int64_t count = (db.*step.remove)(cutoff);
      if (count > 0) log.Event(step.line + std::to_string(count), db);
    }
  } catch (const std::exception& error) {
    store::TSdrDataBase db;
    log.Event(std::string("AutoDelete: ") + error.what(), db);
  }
  return 0;
}

}  // namespace

TDateTime RetentionCutoff(TDateTime nowLocal, int days) {
  return std::floor(nowLocal) - days;
}

void AutoDeleteTask::Start(int days, store::TSdrDataBase& db) {
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) {
    log_.Event("AutoDelete operation not possible at the moment", db);
    return;
  }
  // Decided at the moment of the call: writing the line may wait for the database.
  const bool running = task_.Running();
  log_.Event("AutoDelete start", db);
  if (running) {
    log_.Event("AutoDelete still running", db);
    return;
  }
  const auto outcome = task_.TryStart(
      [days, this](const platform::Event& stop) { return AutoDeleteThread(stop, days, log_); });
  if (outcome == platform::WorkerTask::StartOutcome::StillRunning) {
    log_.Event("AutoDelete still running", db);
  } else if (outcome != platform::WorkerTask::StartOutcome::Started) {
    log_.Event("AutoDelete BeginThread: the thread could not be started", db);
  }
}

void AutoDeleteTask::Stop(store::TSdrDataBase& db) {
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) {
    log_.Event("AutoDelete operation not possible at the moment", db);
    return;
  }
  // The stop is raised before the line is written: writing waits for the database,
  // which a deletion in progress holds, and the run must not go on to the next table.
  if (task_.Running()) task_.StopEvent().Set();
  log_.Event("AutoDelete stop", db);
  if (task_.TryStop() == platform::WorkerTask::StopOutcome::NotRunning) {
    log_.Event("AutoDelete not running", db);
  }
}

bool AutoDeleteTask::Running() const {
  return task_.Running();
}

}  // namespace sdr::service
