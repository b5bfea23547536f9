#include "service/LogEvent.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SystemClock.h"
#include "service/Journal.h"
#include "service/LineLimiter.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

std::atomic<bool> g_console{false};
std::atomic<bool> g_journal{false};
std::mutex g_outputLock;

}  // namespace

void SetConsoleFlag(bool on) {
  g_console = on;
}
bool ConsoleFlag() {
  return g_console;
}
void SetJournalEcho(bool on) {
  g_journal = on;
}
bool JournalEcho() {
  return g_journal;
}

void ConsoleWriteLine(std::string_view text) {
  if (!g_console) return;
  std::lock_guard lock(g_outputLock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {
thread_local std::string t_lastLine;
}  // namespace

std::string LastLoggedLine() {
  return t_lastLine;
}

void LogEvent(std::string_view text, store::TSdrDataBase& db) {
  t_lastLine.assign(text);
  ConsoleWriteLine(text);
  // Under systemd the line also goes to the journal with its priority; standard error
  // (which systemd also hands to the journal) only when the journal is not there.
  if (g_journal && !SendToJournal(EventFields(text))) {
    std::lock_guard lock(g_outputLock);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  try {
    db.AddEvent(text, store::LocalToUniversal(platform::Clock().NowLocal()));
  } catch (const std::exception& error) {
    // The event log is the last place a failure can go; the journal keeps it. A disk
    // that fails every write gets a line a minute, with the count of the others.
    static LineLimiter failures;
    const std::string what = std::string("Event log: ") + error.what();
    if (const std::optional<std::string> line = failures.Admit(what, what)) {
      std::lock_guard lock(g_outputLock);
      std::fprintf(stderr, "%s (%.*s)\n", line->c_str(), static_cast<int>(text.size()),
                   text.data());
    }
  }
}

}  // namespace sdr::service
