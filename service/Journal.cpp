#include "service/Journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sdr::service {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string Seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string UtcText(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", f.year, f.month, f.day,
                f.hour, f.minute, f.second);
  return text;
}

constexpr std::string_view kIdentifier = "SYSLOG_IDENTIFIER=SdrService";
// journalctl MESSAGE_ID=... finds every synchronization.
constexpr std::string_view kSynchronizedId = "MESSAGE_ID=5c1f0e3b9a6d4c28b1e7f40a2d9c6e11";

}  // namespace

int JournalPriority(std::string_view line) {
  // No usable server at all: nothing was synchronized.
  if (line == "Sync not possible" || line == "No Internet connection available" ||
      line == "No NTP server specified") {
    return LOG_ERR;
  }
  // A damaged database file was rebuilt: whatever was kept, something may be lost.
  if (StartsWith(line, "Database repair: ")) return LOG_ERR;
  // Progress and administration.
  for (std::string_view prefix : {"Sync begin: ", "Time synchronized with: ", "Command line: ",
                                  "Deleted in ", "Resynchronization: ", "Settings read again: "}) {
    if (StartsWith(line, prefix)) return LOG_INFO;
  }
  if (StartsWith(line, "Sync canceled: ") || StartsWith(line, "Sync servers reachable again: ") ||
      StartsWith(line, "Sync not started: the service is stopping")) {
    return LOG_NOTICE;
  }
  // A thread that keeps the ordinary priority (no LimitNICE, as in some containers) works;
  // told once per start.
  if (StartsWith(line, "Sync SetThreadPriority: ") ||
      StartsWith(line, "NTP server SetThreadPriority: ")) {
    return LOG_NOTICE;
  }
  // The event log could not take a line (a full disk): the journal still has it.
  if (StartsWith(line, "Event log: ")) return LOG_WARNING;
  // One server failed (the run goes on with the next): it could not be reached, did not
  // answer, or its answer was refused.
  for (std::string_view prefix : {"Sync Connect", "Sync SendBuffer", "Sync RecvBufferEx"}) {
    if (StartsWith(line, prefix)) return LOG_WARNING;
  }
  if (StartsWith(line, "Sync ") &&
      (line.find(" reply refused: ") != std::string_view::npos ||
       line.find(" uses NTP-protocol version ") != std::string_view::npos ||
       line.find(" replies disagree: ") != std::string_view::npos ||
       line.find(" requests: too few to check its answer") != std::string_view::npos ||
       EndsWith(line, " responses wrong") || EndsWith(line, " is not a time difference"))) {
    return LOG_WARNING;
  }
  // The clock was set but the kernel was not told it is synchronized.
  if (StartsWith(line, "Sync adjtimex: ")) return LOG_WARNING;
  if (StartsWith(line, "IPC: wrong request")) return LOG_WARNING;
  // "<task> <operation>: <system message>": the service itself failed.
  if (line.find(": ") != std::string_view::npos) return LOG_ERR;
  if (EndsWith(line, "still running") || EndsWith(line, "not running") ||
      EndsWith(line, "not possible at the moment") || EndsWith(line, "not initialized")) {
    return LOG_NOTICE;
  }
  return LOG_INFO;
}

std::vector<std::string> EventFields(std::string_view line) {
  const size_t blank = line.find_first_of(" :");
  return {"MESSAGE=" + std::string(line), "PRIORITY=" + std::to_string(JournalPriority(line)),
          std::string(kIdentifier), "SDR_TASK=" + std::string(line.substr(0, blank))};
}

std::vector<std::string> SynchronizationFields(const std::string& server, double offset,
                                               double delay, int stratum,
                                               std::string_view correction) {
  return {"MESSAGE=Time synchronized with: " + server + ", offset " + Seconds(offset) +
              " s, delay " + Seconds(delay) + " s, " + std::string(correction),
          "PRIORITY=" + std::to_string(LOG_INFO),
          std::string(kIdentifier),
          std::string(kSynchronizedId),
          "SDR_TASK=Sync",
          "SDR_SERVER=" + server,
          "SDR_OFFSET=" + Seconds(offset),
          "SDR_DELAY=" + Seconds(delay),
          "SDR_STRATUM=" + std::to_string(stratum),
          "SDR_CORRECTION=" + std::string(correction)};
}

bool StandardErrorIsTheJournal() {
  // systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connected.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0) return false;
  return std::string(stream) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool SendToJournal(const std::vector<std::string>& fields) {
  if (!StandardErrorIsTheJournal()) return false;
  std::vector<iovec> vector;
  vector.reserve(fields.size());
  for (const std::string& field : fields) {
    // sd_journal_sendv only reads the buffers.
    vector.push_back({const_cast<char*>(field.data()), field.size()});
  }
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
}

bool SendChangeToJournal(std::string_view line) {
  const std::vector<std::string> fields = EventFields(line);
  std::vector<iovec> vector;
  vector.reserve(fields.size());
  for (const std::string& field : fields) {
    vector.push_back({const_cast<char*>(field.data()), field.size()});
  }
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
}

std::string SynchronizationStatus(const std::string& server, double offset, double delay,
                                  TDateTime lastUtc, TDateTime nextUtc,
                                  std::string_view correction) {
  // A line end would start another assignment of the notification (MAINPID=, ...).
  const auto oneLine = [](std::string_view value) {
    std::string line(value);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return line;
  };
  std::string text;
  if (lastUtc == 0) {
    text = "Not synchronized yet";
  } else {
    text = "Last synchronization " + UtcText(lastUtc) + " with " + oneLine(server) + ", offset " +
           Seconds(offset) + " s, delay " + Seconds(delay) + " s";
    if (!correction.empty()) text += ", " + oneLine(correction);
  }
  text += nextUtc == 0 ? "; automatic synchronization off" : "; next " + UtcText(nextUtc);
  return text;
}

std::string FailureStatus(TDateTime lastFailureUtc, int attempts, std::string_view failure) {
  std::string line(failure);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  std::string text = "; " + std::to_string(attempts) +
                     (attempts == 1 ? " attempt failed at " : " attempts failed, the last at ") +
                     UtcText(lastFailureUtc);
  if (!line.empty()) text += ": " + line;
  return text;
}

}  // namespace sdr::service
