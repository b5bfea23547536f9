#include "service/ServerLogWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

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

}  // namespace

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

ServerLogWriter::ServerLogWriter(std::size_t capacity, int flushIntervalMs)
    : capacity_(capacity), flushIntervalMs_(flushIntervalMs) {
  queue_.reserve(4096);
  thread_ = std::thread([this] { Run(); });
}

ServerLogWriter::~ServerLogWriter() {
  Stop();
}

void ServerLogWriter::Push(std::span<const ServedRequest> requests, TDateTime utc) {
  std::lock_guard guard(lock_);
  for (const ServedRequest& request : requests) {
    if (queue_.size() >= capacity_) {
      ++dropped_;
      continue;
    }
    queue_.push_back({request, utc});
  }
}

void ServerLogWriter::Stop() {
  {
    std::lock_guard guard(lock_);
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
    if (last) return;
  }
}

void ServerLogWriter::Commit(std::vector<Entry>& batch) {
  if (batch.empty()) return;
  // One look at the time zone for the whole batch, not one per record.
  const std::int64_t bias = CurrentUtcBiasSeconds();
  const bool echo = ConsoleFlag();
  std::vector<store::TSdrDataBase::ServerLogRecord> records;
  records.reserve(batch.size());
  for (const Entry& entry : batch) {
    store::TSdrDataBase::ServerLogRecord record;
    record.address = PeerAddressText(entry.request.peer, record.port);
    record.size = entry.request.size;
    record.mode = NtpModeText(entry.request.mode);
    record.orgTime = NtpToDateTime(entry.request.originate[0], entry.request.originate[1], bias);
    record.utc = entry.utc;
    if (echo) {
      ConsoleWriteLine("NTP server connection: " + record.address + " Port: " +
                       std::to_string(record.port) + " Size: " + std::to_string(record.size) +
                       " Mode: " + record.mode + "Originate-Time: " + DateTimeText(record.orgTime));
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
    LogEvent(std::string("NTP server log: ") + error.what(), db_);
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
    LogEvent("NTP server log: more than " + std::to_string(limit_) + " records, " +
                 std::to_string(deleted) + " oldest deleted",
             db_);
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
  LogEvent("NTP server log: " + std::to_string(fresh) + " requests not recorded", db_);
}

}  // namespace sdr::service
