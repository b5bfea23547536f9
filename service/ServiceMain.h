#pragma once
// The body of the time service: creates the named objects, starts the own NTP server
// and the manual-synchronization queue, publishes the status block and runs the wait
// loop that schedules synchronizations and the daily log retention until stopped.

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

enum class ServiceMode {
  Systemd,     // started by systemd: state reports through sd_notify, log to the journal
  Foreground,  // started by a person with --foreground: every line echoed on the terminal
  Debug,       // started under a debugger: no state reports at all
};

// Runs until SIGTERM or SIGINT (or RequestServiceStop) and returns the exit code. Every
// line goes through log (its echo set for the mode by the caller), which outlives the run.
int ServiceMain(ServiceMode mode, store::TSdrDataBase& db, ServiceLog& log);

}  // namespace sdr::service
