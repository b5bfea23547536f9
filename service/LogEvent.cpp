#include "service/LogEvent.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "platform/SystemClock.h"
#include "service/Journal.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {

void ServiceLog::WriteLine(std::string_view text) {
  if (!console_) return;
  std::lock_guard lock(outputLock_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {
// Per thread on purpose: a synchronization run reads back the failure its own thread
// logged last, which other threads logging at the same time must not replace. It is
// the run's state, not the log's.
thread_local std::string t_lastLine;
}  // namespace

std::string LastLoggedLine() {
  return t_lastLine;
}

void ServiceLog::Event(std::string_view text, store::TSdrDataBase& db) {
  t_lastLine.assign(text);
  WriteLine(text);
  // Under systemd the line also goes to the journal with its priority; standard error
  // (which systemd also hands to the journal) only when the journal is not there.
  if (journal_ && !SendToJournal(EventFields(text))) {
    std::lock_guard lock(outputLock_);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  try {
    db.AddEvent(text, store::LocalToUniversal(platform::Clock().NowLocal()));
  } catch (const std::exception& error) {
    // The event log is the last place a failure can go; the journal keeps it. A disk
    // that fails every write gets a line a minute, with the count of the others.
    const std::string what = std::string("Event log: ") + error.what();
    if (const std::optional<std::string> line = failures_.Admit(what, what)) {
      const std::string told = *line + " (" + std::string(text) + ")";
      // At warning in the journal; standard error only without it.
      if (!journal_ || !SendToJournal(EventFields(told))) {
        std::lock_guard lock(outputLock_);
        std::fprintf(stderr, "%s\n", told.c_str());
      }
    }
  }
}

}  // namespace sdr::service
