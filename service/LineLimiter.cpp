/*
 * Keeps one tally per kind under lock_: Admit decides whether a line is written now and counts,
 * and keeps the last of, those left out within the period. Flush later writes the counts that no
 * further line of their kind reported, and Log joins Admit to ServiceLog::Event.
 */
#include "service/LineLimiter.h"

#include <chrono>
#include <vector>

#include "service/LogEvent.h"

namespace sdr::service {
namespace {

// Kinds are few (each names a failing operation); this many means something keeps
// inventing new ones, and the oldest tallies go.
constexpr std::size_t kMaxKinds = 256;

// The steady clock does not move when the wall clock is set, so a period is never shortened or
// stretched.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> LineLimiter::Admit(std::string_view kind, std::string_view line) {
  std::lock_guard guard(lock_);
  const std::int64_t now = SteadyMs();
  auto found = tallies_.find(kind);
  if (found != tallies_.end() && now - found->second.lastLineMs < periodMs_) {
    ++found->second.skipped;
    found->second.lastSkipped.assign(line);
    return std::nullopt;
  }
  if (found == tallies_.end()) {
    // Only tallies with nothing left out and an ended period go, so no count is lost; with all of
    // them active, the map grows past kMaxKinds.
    if (tallies_.size() >= kMaxKinds) {
      std::erase_if(tallies_, [&](const auto& entry) {
        return now - entry.second.lastLineMs >= periodMs_ && entry.second.skipped == 0;
      });
    }
    found = tallies_.emplace(std::string(kind), Tally{}).first;
  }
  std::string text(line);
  if (found->second.skipped > 0) {
    text += " (and " + std::to_string(found->second.skipped) + " more like it)";
  }
  // Example, 60 s period: written at 0 s, one left out at 30 s, then at 70 s written with "(and 1
  // more like it)".
  found->second = Tally{now, 0, {}};
  return text;
}

void LineLimiter::Flush(ServiceLog& log, store::TSdrDataBase& db, bool all) {
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock_);
    const std::int64_t now = SteadyMs();
    for (auto& [kind, tally] : tallies_) {
      if (tally.skipped == 0 || (!all && now - tally.lastLineMs < periodMs_)) continue;
      lines.push_back("Left out: " + std::to_string(tally.skipped) +
                      (tally.skipped == 1 ? " line" : " lines") + " like \"" + tally.lastSkipped +
                      "\"");
      tally = Tally{now, 0, {}};
    }
  }
  // Written after the lock is released, so other threads' Admit calls do not wait on database
  // writes.
  for (const std::string& line : lines) log.Event(line, db);
}

void LineLimiter::Log(std::string_view kind, std::string_view line, ServiceLog& log,
                      store::TSdrDataBase& db) {
  if (const std::optional<std::string> text = Admit(kind, line)) log.Event(*text, db);
}

}  // namespace sdr::service
