#pragma once
// Records of served NTP requests, written to the server log in batches by a thread of
// their own, so that no client's reply waits for the disk.
//
// Guarantees: a queued record is committed within about a second; Stop() writes out
// everything queued; memory is bounded: when the queue is full, records are counted
// instead, and at most one event-log line a minute says how many were not recorded.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/SvcSdrDB.h"

namespace sdr::service {

class ServerLogWriter {
 public:
  using Record = store::TSdrDataBase::ServerLogRecord;
  // Opens the writer's own database object on the calling thread's root.
  explicit ServerLogWriter(std::size_t capacity = 65536, int flushIntervalMs = 200);
  ~ServerLogWriter();
  ServerLogWriter(const ServerLogWriter&) = delete;
  ServerLogWriter& operator=(const ServerLogWriter&) = delete;

  // Never blocks on the disk; false when the record was counted as not recorded.
  bool Push(Record record);
  // Writes out everything queued and ends the writer thread.
  void Stop();

  std::uint64_t Written() const;
  std::uint64_t NotRecorded() const;

 private:
  void Run();
  void Commit(std::vector<Record>& batch);
  void ReportDropped(bool force);

  const std::size_t capacity_;
  const int flushIntervalMs_;
  store::TSdrDataBase db_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Record> queue_;
  bool stopping_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedReported_ = 0;
  std::int64_t lastDropReportMs_ = 0;
  std::thread thread_;
};

}  // namespace sdr::service
