#pragma once
// What the service tells systemd beyond its event log: journal entries with a priority
// and fields of their own, and the STATUS= line `systemctl status` shows.

#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"

namespace sdr::service {

// The priority of an event-log line. The lines carry no level; their form tells:
// "<task> <operation>: <system message>" is a failure (LOG_ERR), a run that could not
// synchronize or a refused request a warning, a task that is busy or not running a
// notice, everything else information.
int JournalPriority(std::string_view line);

// The fields of one journal entry (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, SDR_TASK).
std::vector<std::string> EventFields(std::string_view line);
// The fields of a successful synchronization: its message and SDR_SERVER, SDR_OFFSET,
// SDR_DELAY (seconds), SDR_STRATUM and SDR_CORRECTION ("stepped" or "slewed"), under one
// MESSAGE_ID.
std::vector<std::string> SynchronizationFields(const std::string& server, double offset,
                                               double delay, int stratum,
                                               std::string_view correction);

// True when systemd connected standard error to the journal (JOURNAL_STREAM).
bool StandardErrorIsTheJournal();
// Sends the fields to the journal; false when no journal took them. Only a process whose
// standard error systemd connected to the journal sends: a test or a terminal never
// writes into the machine's journal.
bool SendToJournal(const std::vector<std::string>& fields);

// An administrator's change of the machine's own settings goes to the journal whoever
// started the command, as systemd's own tools log theirs; false when no journal took it.
bool SendChangeToJournal(std::string_view line);

// STATUS= text for systemd: the last synchronization (UTC) with its server, offset,
// delay and how the offset was applied ("stepped", "slewed"; empty leaves it out), and
// the next one; times of 0 mean none.
std::string SynchronizationStatus(const std::string& server, double offset, double delay,
                                  TDateTime lastUtc, TDateTime nextUtc,
                                  std::string_view correction = {});
// What SynchronizationStatus adds while runs fail: "; 3 attempts failed, the last at
// <UTC>: <failure>".
std::string FailureStatus(TDateTime lastFailureUtc, int attempts, std::string_view failure);

}  // namespace sdr::service
