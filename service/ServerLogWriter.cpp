#include "service/ServerLogWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "common/SystemMessage.h"
#include "service/LineLimiter.h"
#include "service/LogEvent.h"
#include "service/NtpUtils.h"

namespace sdr::service {
namespace {

constexpr std::int64_t kDropReportPeriodMs = 60000;
// The limit of the server log is read again this often.
constexpr std::int64_t kLimitReadPeriodMs = 60000;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string DateTimeText(TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return text;
}

// The writer runs at the process's own priority, below the server thread's raised one:
// under a flood it falls behind and counts what it cannot record instead of taking the
// processor from the replies.
void YieldToAnsweringThread() {
  // A thread inherits its creator's priority, here the raised one of the server thread.
  // The main thread keeps the process's priority; lowering one's own priority needs no
  // privilege, and a failure leaves it as it was.
  errno = 0;
  const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) return;
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), processNice);
}

}  // namespace

std::string IncidentText(Incident kind, std::int64_t value, const PeerAddress& source) {
  int port = 0;
  const std::string from = PeerAddressText(source, port);
  switch (kind) {
    case Incident::ShortDatagram:
      return "NTP server RecvBufferEx: " + std::to_string(value);
    case Incident::ModeNotAnswered:
      return "NTP server: request of mode " + NtpModeText(static_cast<int>(value)) +
             " not answered";
    case Incident::ReceiveError:
      return "NTP server error: " + sdr::SystemMessage(static_cast<int>(value));
    case Incident::SendError:
      return "NTP server SendBufferTo: " + sdr::SystemMessage(static_cast<int>(value));
    case Incident::SendShort:
      return "NTP server SendBufferTo: " + std::to_string(value);
    case Incident::VersionNotAnswered:
      return "NTP server: request of version " + std::to_string(value) + " not answered";
    case Incident::RateLimited:
      return "NTP server rate limit: request from " + from + " not answered";
    case Incident::RateLeaked:
      return "NTP server rate limit: request from " + from + " answered beyond the limit";
    case Incident::RateKissOfDeath:
      return "NTP server rate limit: kiss-of-death RATE sent to " + from;
  }
  return {};
}

std::string PeerAddressText(const PeerAddress& peer, int& port) {
  char host[INET6_ADDRSTRLEN] = {0};
  port = 0;
  if (peer.any.sa_family == AF_INET) {
    inet_ntop(AF_INET, &peer.v4.sin_addr, host, sizeof host);
    port = ntohs(peer.v4.sin_port);
  } else if (peer.any.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &peer.v6.sin6_addr, host, sizeof host);
    port = ntohs(peer.v6.sin6_port);
  }
  return host;
}

ServerLogWriter::ServerLogWriter(LineLimiter& lines, ServiceLog& log, std::size_t capacity,
                                 int flushIntervalMs)
    : lines_(lines), log_(log), capacity_(capacity), flushIntervalMs_(flushIntervalMs) {
  queue_.reserve(4096);
  staged_.reserve(4096);
  thread_ = std::thread([this] { Run(); });
}

ServerLogWriter::~ServerLogWriter() {
  Stop();
}

void ServerLogWriter::Push(std::span<const ServedRequest> requests, TDateTime utc) {
  for (const ServedRequest& request : requests) {
    if (staged_.size() >= capacity_) {
      ++stagedDropped_;
      continue;
    }
    staged_.push_back({request, utc});
  }
  TryHandOver();
}

void ServerLogWriter::Note(Incident kind, std::int64_t firstValue, std::uint64_t count,
                           const PeerAddress& firstSource) {
  if (count == 0) return;
  StagedNote& note = stagedIncidents_[static_cast<std::size_t>(kind)];
  if (note.count == 0) {
    note.firstValue = firstValue;
    note.firstSource = firstSource;
  }
  note.count += count;
  stagedNotes_ = true;
  TryHandOver();
}

void ServerLogWriter::CountNotRecorded(std::uint64_t count) {
  stagedDropped_ += count;
  TryHandOver();
}

void ServerLogWriter::TryHandOver() {
  if (!Staged()) return;
  std::unique_lock guard(lock_, std::try_to_lock);
  if (guard.owns_lock()) HandOverLocked();
}

void ServerLogWriter::HandOverLocked() {
  for (Entry& entry : staged_) {
    if (queue_.size() >= capacity_) {
      ++dropped_;
      continue;
    }
    queue_.push_back(entry);
  }
  staged_.clear();
  dropped_ += stagedDropped_;
  stagedDropped_ = 0;
  if (stagedNotes_) {
    for (std::size_t kind = 0; kind < kIncidentKinds; ++kind) {
      StagedNote& note = stagedIncidents_[kind];
      if (note.count == 0) continue;
      IncidentTally& tally = incidents_[kind];
      if (tally.pending == 0) {
        tally.firstValue = note.firstValue;
        tally.firstSource = note.firstSource;
      }
      tally.pending += note.count;
      note = {};
    }
    stagedNotes_ = false;
  }
}

void ServerLogWriter::Stop() {
  {
    std::lock_guard guard(lock_);
    HandOverLocked();
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t ServerLogWriter::Written() const {
  std::lock_guard guard(lock_);
  return written_;
}

std::uint64_t ServerLogWriter::NotRecorded() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

void ServerLogWriter::Run() {
  YieldToAnsweringThread();
  std::vector<Entry> batch;
  batch.reserve(4096);
  for (;;) {
    bool last = false;
    {
      std::unique_lock guard(lock_);
      wake_.wait_for(guard, std::chrono::milliseconds(flushIntervalMs_),
                     [this] { return stopping_; });
      batch.swap(queue_);
      last = stopping_;
    }
    Commit(batch);
    ReportDropped(last);
    ReportIncidents(last);
    if (last) return;
  }
}

void ServerLogWriter::Commit(std::vector<Entry>& batch) {
  if (batch.empty()) return;
  // One look at the time zone for the whole batch, not one per record.
  const std::int64_t bias = CurrentUtcBiasSeconds();
  const bool echo = log_.Console();
  std::vector<store::TSdrDataBase::ServerLogRecord> records;
  records.reserve(batch.size());
  for (const Entry& entry : batch) {
    store::TSdrDataBase::ServerLogRecord record;
    record.address = PeerAddressText(entry.request.peer, record.port);
    record.size = entry.request.size;
    record.mode = NtpModeText(entry.request.mode);
    // In the era nearest the moment the request came: right after 2036 too.
    record.orgTime = NtpToDateTime(entry.request.originate[0], entry.request.originate[1], bias,
                                   UnixMsFromDateTime(entry.utc) * 1000000);
    record.utc = entry.utc;
    if (echo) {
      log_.WriteLine("NTP server connection: " + record.address + " Port: " +
                     std::to_string(record.port) + " Size: " + std::to_string(record.size) +
                     " Mode: " + record.mode + " Originate-Time: " + DateTimeText(record.orgTime));
    }
    records.push_back(std::move(record));
  }
  try {
    db_.AddServerLogs(records);
    {
      std::lock_guard guard(lock_);
      written_ += records.size();
    }
    Prune();
  } catch (const std::exception& error) {
    {
      std::lock_guard guard(lock_);
      dropped_ += records.size();
    }
    // A failing disk fails every batch: a line a minute, with the count.
    const std::string line = std::string("NTP server log: ") + error.what();
    lines_.Log(line, line, log_, db_);
  }
  batch.clear();
}

void ServerLogWriter::Prune() {
  const std::int64_t now = SteadyMs();
  if (limit_ == 0 || now - limitReadMs_ >= kLimitReadPeriodMs) {
    limit_ = db_.ReadInteger(settings::keys::ServerLogMaxRecords);
    if (limit_ < settings::keys::ServerLogMaxRecords.min) {
      limit_ = settings::keys::ServerLogMaxRecords.DefaultInteger();
    }
    limitReadMs_ = now;
  }
  const std::int64_t deleted = db_.PruneServerLog(limit_);
  if (deleted > 0) {
    // Under a flood the log is pruned every few seconds: a line a minute.
    lines_.Log("NTP server log pruning",
               "NTP server log: more than " + std::to_string(limit_) + " records, " +
                   std::to_string(deleted) + " oldest deleted",
               log_, db_);
  }
}

void ServerLogWriter::ReportDropped(bool force) {
  std::uint64_t fresh = 0;
  {
    std::lock_guard guard(lock_);
    const std::int64_t now = SteadyMs();
    if (dropped_ == droppedReported_) return;
    if (!force && now - lastDropReportMs_ < kDropReportPeriodMs) return;
    fresh = dropped_ - droppedReported_;
    droppedReported_ = dropped_;
    lastDropReportMs_ = now;
  }
  log_.Event("NTP server log: " + std::to_string(fresh) + " requests not recorded", db_);
}

}  // namespace sdr::service

namespace sdr::service {

// The first incident of a kind is written at the next flush; the ones that follow within
// a minute of that line are folded into the next line as a count.
void ServerLogWriter::ReportIncidents(bool force) {
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock_);
    const std::int64_t now = SteadyMs();
    for (std::size_t kind = 0; kind < kIncidentKinds; ++kind) {
      IncidentTally& tally = incidents_[kind];
      if (tally.pending == 0) continue;
      if (!force && tally.lineWritten && now - tally.lastLineMs < kDropReportPeriodMs) continue;
      std::string line =
          IncidentText(static_cast<Incident>(kind), tally.firstValue, tally.firstSource);
      if (tally.pending > 1)
        line += " (and " + std::to_string(tally.pending - 1) + " more like it)";
      lines.push_back(std::move(line));
      tally.pending = 0;
      tally.lastLineMs = now;
      tally.lineWritten = true;
    }
  }
  for (const std::string& line : lines) {
    try {
      log_.Event(line, db_);
    } catch (const std::exception&) {
      // The event log is the disk that failed; the count is lost, the replies go on.
    }
  }
}

}  // namespace sdr::service
