#include "service/ServerLogWriter.h"

#include <chrono>
#include <exception>
#include <string>

#include "platform/SystemClock.h"
#include "service/LogEvent.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

constexpr std::int64_t kDropReportPeriodMs = 60000;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServerLogWriter::ServerLogWriter(std::size_t capacity, int flushIntervalMs)
    : capacity_(capacity), flushIntervalMs_(flushIntervalMs) {
  queue_.reserve(1024);
  thread_ = std::thread([this] { Run(); });
}

ServerLogWriter::~ServerLogWriter() {
  Stop();
}

bool ServerLogWriter::Push(Record record) {
  std::lock_guard guard(lock_);
  if (queue_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  queue_.push_back(std::move(record));
  return true;
}

void ServerLogWriter::Stop() {
  {
    std::lock_guard guard(lock_);
    if (stopping_ && !thread_.joinable()) return;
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
  std::vector<Record> batch;
  batch.reserve(1024);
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

void ServerLogWriter::Commit(std::vector<Record>& batch) {
  if (batch.empty()) return;
  try {
    db_.AddServerLogs(batch);
    std::lock_guard guard(lock_);
    written_ += batch.size();
  } catch (const std::exception& error) {
    {
      std::lock_guard guard(lock_);
      dropped_ += batch.size();
    }
    LogEvent(std::string("NTP server log: ") + error.what(), db_);
  }
  batch.clear();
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
