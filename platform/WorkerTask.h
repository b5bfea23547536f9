#pragma once
// The pattern the service's worker tasks share (synchronization run, own NTP server,
// log retention): start and stop only TRY to take the task's lock, so a busy start or
// stop answers at once instead of blocking; one manual-reset stop event that the body
// tests; a thread whose result (exit code) is kept after it ended.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Event.h"

namespace sdr::platform {

class WorkerTask {
 public:
  using Body = std::function<int(const Event& stop)>;

  enum class StartOutcome {
    Started,       // the thread runs (or, with a wait, see Finished/TimedOut)
    Busy,          // another start or stop holds the lock; nothing done
    StillRunning,  // the previous run has not ended; nothing done
    Finished,      // waited start: the run ended within the wait, Result() holds its code
    TimedOut,      // waited start: the run still goes on after the wait
  };
  enum class StopOutcome {
    Stopped,     // the stop event was set and the thread has ended and was joined
    NotRunning,  // there was no thread to stop
    Busy,        // another start or stop holds the lock (see setStopWhenBusy)
  };

  WorkerTask() = default;
  // Sets the stop event and joins a thread that still runs.
  ~WorkerTask();
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  // Called with the lock held, before anything else is looked at: where a task logs
  // that the operation begins.
  using WhenLocked = std::function<void()>;

  // Resets the stop event and starts body on a new thread. waitMs > 0 keeps the lock and
  // waits that long for the run to end (Finished / TimedOut). A thread that cannot be
  // created throws std::system_error.
  StartOutcome TryStart(Body body, int waitMs = 0, const WhenLocked& whenLocked = {});
  // Sets the stop event and joins the thread, without a time limit. When the lock is
  // held, returns Busy at once; setStopWhenBusy still sets the stop event then.
  StopOutcome TryStop(bool setStopWhenBusy = false, const WhenLocked& whenLocked = {});

  // Short forms: Start() is true when the thread was started (false = busy or still
  // running); Stop() sets the stop event, then waits for the lock and joins.
  bool Start(Body body) { return TryStart(std::move(body)) == StartOutcome::Started; }
  void Stop();

  // True while a started thread has not finished its body.
  bool Running() const;
  // The body's return value of the last finished run; 0 before any run ended.
  int Result() const { return result_.load(); }
  const Event& StopEvent() const { return stop_; }

 private:
  // Joins a finished thread; call with lock_ held.
  void ReapLocked();
  void JoinLocked();

  mutable std::timed_mutex lock_;
  Event stop_{true};
  Event finished_{true};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> result_{0};
};

}  // namespace sdr::platform
