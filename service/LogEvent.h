#pragma once
// The service's one logging call, and the console it echoes to.

#include <string>
#include <string_view>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

// True once the program runs its interactive console (or the foreground mode):
// from then on every log line, from any thread, is echoed on the terminal.
void SetConsoleFlag(bool on);
bool ConsoleFlag();

// Under systemd every log line also goes to the journal, with a priority and fields.
void SetJournalEcho(bool on);
bool JournalEcho();

// Writes one line to the terminal when the console flag is set.
void ConsoleWriteLine(std::string_view text);

// Echo on the console when one exists, then append an event-log record stamped with
// the clock's current time as UTC, through the caller's own database object.
void LogEvent(std::string_view text, store::TSdrDataBase& db);

// The last line this thread logged: a synchronization run keeps its last failure.
std::string LastLoggedLine();

}  // namespace sdr::service
