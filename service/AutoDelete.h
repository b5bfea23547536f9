#pragma once
// Log retention: a worker thread that deletes, table by table, every log record older
// than the cut-off day. Started once after the service starts and once per local day.

#include <mutex>

#include "common/DateTime.h"
#include "platform/WorkerTask.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

// 00:00 of the local day `days` before today. It is compared with the stored UTC log
// times as it stands, without conversion.
TDateTime RetentionCutoff(TDateTime nowLocal, int days);

// The retention run: at most one thread, started by its owner once a day. Start and stop
// only ever try its lock and log through the caller's database object; the run logs
// through its own. Going away, it stops the run (between two tables) and waits for it.
class AutoDeleteTask {
 public:
  // The run and the start and stop log through log, which outlives the task.
  explicit AutoDeleteTask(ServiceLog& log) : log_(log) {}
  AutoDeleteTask(const AutoDeleteTask&) = delete;
  AutoDeleteTask& operator=(const AutoDeleteTask&) = delete;

  void Start(int days, store::TSdrDataBase& db);
  void Stop(store::TSdrDataBase& db);
  bool Running() const;

 private:
  ServiceLog& log_;
  std::mutex operation_;  // start and stop only ever try to take it
  platform::WorkerTask task_;
};

}  // namespace sdr::service
