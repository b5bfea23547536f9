#pragma once
// Records of served NTP requests, written to the server log in batches by a thread of
// their own, so that no client's reply waits for the disk or for text formatting.
//
// Guarantees: a queued record is committed within about a second (the queue holds at
// most about a third of a second of the writer's work at full load); Stop() writes out
// everything queued; memory is bounded: when the queue is full, records are counted
// instead, and at most one event-log line a minute says how many were not recorded;
// the log keeps at most ServerLogMaxRecords records, the oldest going first.

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/DateTime.h"
#include "service/LineLimiter.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {

class ServiceLog;

// A client's address, IPv4 or IPv6, in no more room than it needs.
union PeerAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// One answered request as the server thread saw it; turned into text by the writer.
struct ServedRequest {
  PeerAddress peer{};
  // The time the request carried (its originate, else its transmit timestamp), network
  // byte order as on the wire.
  std::uint32_t originate[2] = {0, 0};
  std::int32_t size = 0;
  std::uint8_t mode = 0;
};

// What the server thread meets besides answered requests. It never writes these itself:
// the writer puts at most one event line per kind and minute, saying how many more there
// were, so a stream of junk datagrams can neither slow the replies nor fill the disk.
enum class Incident {
  ShortDatagram,       // value: its size
  ModeNotAnswered,     // value: the request's mode
  ReceiveError,        // value: errno
  SendError,           // value: errno
  SendShort,           // value: bytes sent
  VersionNotAnswered,  // value: the request's version
  // Over its source's rate limit (the line names the first source): not answered,
  // answered anyway (the leak), answered with a kiss-of-death RATE.
  RateLimited,
  RateLeaked,
  RateKissOfDeath,
};
inline constexpr std::size_t kIncidentKinds = 9;

// The event line of one incident; source names the sender where the kind tells it.
std::string IncidentText(Incident kind, std::int64_t value, const PeerAddress& source = {});

class ServerLogWriter {
 public:
  // The writer opens its own database object; lines a remote or the disk can cause go
  // through lines, and every line through log (both outlive the writer).
  ServerLogWriter(LineLimiter& lines, ServiceLog& log, std::size_t capacity = 1 << 16,
                  int flushIntervalMs = 200);
  ~ServerLogWriter();
  ServerLogWriter(const ServerLogWriter&) = delete;
  ServerLogWriter& operator=(const ServerLogWriter&) = delete;

  // Queues the requests answered at one moment (UTC). Never blocks on the disk, nor on
  // the writer thread: what does not fit is counted as not recorded. One thread only
  // (the server's) may call Push, Note, HandOver and Staged.
  void Push(std::span<const ServedRequest> requests, TDateTime utc);
  // Notes count incidents of one kind; the line names the first one's value and source.
  // Never blocks on the disk.
  void Note(Incident kind, std::int64_t firstValue, std::uint64_t count = 1,
            const PeerAddress& firstSource = {});
  // Counts answered requests that are not recorded (over the server's record budget);
  // they join the "requests not recorded" line.
  void CountNotRecorded(std::uint64_t count);
  // Records and notes stay with the calling thread while the writer holds the queue
  // (it runs at a low priority, and waiting for it would delay replies): they are
  // handed over at the next Push or Note, or by HandOver when the server goes idle.
  bool Staged() const { return !staged_.empty() || stagedDropped_ > 0 || stagedNotes_; }
  void HandOver() { TryHandOver(); }
  // Writes out everything queued and ends the writer thread.
  void Stop();

  std::uint64_t Written() const;
  std::uint64_t NotRecorded() const;

 private:
  struct Entry {
    ServedRequest request;
    TDateTime utc;
  };
  void Run();
  // Moves what the server thread staged into the queue, when the queue is free now.
  void TryHandOver();
  void HandOverLocked();
  void Commit(std::vector<Entry>& batch);
  void ReportDropped(bool force);
  void ReportIncidents(bool force);
  // Keeps the server log within its limit (setting ServerLogMaxRecords).
  void Prune();

  LineLimiter& lines_;
  ServiceLog& log_;
  const std::size_t capacity_;
  const int flushIntervalMs_;
  store::TSdrDataBase db_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;
  bool stopping_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedReported_ = 0;
  std::int64_t lastDropReportMs_ = 0;
  struct IncidentTally {
    std::uint64_t pending = 0;  // noted since the last line
    std::int64_t firstValue = 0;
    PeerAddress firstSource{};
    std::int64_t lastLineMs = 0;
    bool lineWritten = false;
  };
  IncidentTally incidents_[kIncidentKinds];

  // The server thread's side, touched by no other thread.
  std::vector<Entry> staged_;
  std::uint64_t stagedDropped_ = 0;
  struct StagedNote {
    std::uint64_t count = 0;
    std::int64_t firstValue = 0;
    PeerAddress firstSource{};
  };
  StagedNote stagedIncidents_[kIncidentKinds];
  bool stagedNotes_ = false;
  std::int64_t limit_ = 0;
  std::int64_t limitReadMs_ = 0;
  std::thread thread_;
};

// The client's address as text and its port.
std::string PeerAddressText(const PeerAddress& peer, int& port);

}  // namespace sdr::service
