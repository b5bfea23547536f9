#pragma once
// Bounds the lines that others can provoke: a remote peer, a local user of the request
// socket, a disk that fails on every write. A line of one kind is written at most once a
// period; the next one written says how many more there were. The service loop owns its
// one limiter and passes it where lines are logged; kinds are named by the code that logs
// them.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

class LineLimiter {
 public:
  explicit LineLimiter(std::int64_t periodMs = 60000) : periodMs_(periodMs) {}

  // The line to write now (the text, followed by the count of the ones left out since
  // the last of its kind), or nothing when this one is left out.
  std::optional<std::string> Admit(std::string_view kind, std::string_view line);
  // Admit, then log through the caller's database object.
  void Log(std::string_view kind, std::string_view line, ServiceLog& log, store::TSdrDataBase& db);
  // Writes, for every kind with lines left out, how many there were and the last of them
  // ("Left out: 12 lines like "..."): all kinds, or (all = false) those whose period has
  // passed, so that a count is told also when no further line of its kind comes.
  void Flush(ServiceLog& log, store::TSdrDataBase& db, bool all);

 private:
  struct Tally {
    std::int64_t lastLineMs = 0;
    std::uint64_t skipped = 0;
    std::string lastSkipped;
  };
  const std::int64_t periodMs_;
  std::mutex lock_;
  std::map<std::string, Tally, std::less<>> tallies_;
};

}  // namespace sdr::service
