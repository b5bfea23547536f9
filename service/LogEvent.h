#pragma once
// The service's log: every line goes to the event log through the caller's own database
// object, and is echoed on the console and to the journal when those are on.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "service/LineLimiter.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

// One per process run, owned by the program's entry (the command-line and console paths
// log without a service loop) and passed to the loop and its workers, which it outlives.
// Safe to use from any thread.
class ServiceLog {
 public:
  ServiceLog() = default;
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // On once the program runs its interactive console (or the foreground mode): from then
  // on every line, from any thread, is echoed on the terminal.
  void SetConsole(bool on) { console_ = on; }
  bool Console() const { return console_; }

  // Under systemd every line also goes to the journal, with a priority and fields.
  void SetJournal(bool on) { journal_ = on; }
  bool Journal() const { return journal_; }

  // Writes one line to the terminal when the console is on.
  void WriteLine(std::string_view text);

  // Echo on the console when one exists, then append an event-log record stamped with
  // the clock's current time as UTC, through the caller's own database object.
  void Event(std::string_view text, store::TSdrDataBase& db);

 private:
  std::atomic<bool> console_{false};
  std::atomic<bool> journal_{false};
  std::mutex outputLock_;  // one line at a time on the terminal and standard error
  LineLimiter failures_;   // the event log's own write failures
};

// The last line this thread logged: a synchronization run keeps its last failure.
std::string LastLoggedLine();

}  // namespace sdr::service
