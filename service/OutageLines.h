#pragma once
// The lines of synchronization runs while no server can be reached. A machine offline for
// a day tries again and again; each failed run would repeat the same lines. Within an
// outage (from the first failed run to the next synchronization) each different line is
// written once, when the outage brings it first; its end is one line saying since when
// and after how many attempts. A run somebody waits for writes all its lines still, and
// counts as an attempt. Safe from any thread.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/DateTime.h"

namespace sdr::service {

class OutageLines {
 public:
  // Whether to write this line of a run now: always outside an outage, inside it only a
  // line not yet written since it began.
  bool Admit(std::string_view line);
  // A run ended at nowLocal. After the first synchronization that ends an outage, the
  // line that says so.
  std::optional<std::string> RunEnded(bool synchronized, TDateTime nowLocal);
  bool InOutage() const;

 private:
  mutable std::mutex lock_;
  bool inOutage_ = false;
  TDateTime since_ = 0;
  std::size_t attempts_ = 0;
  std::set<std::string, std::less<>> written_;  // in this outage
  std::set<std::string, std::less<>> thisRun_;  // by the run going on
};

// "2026-12-14 21:30:05 CET": a local time with its zone, for lines and the status.
std::string LocalTimeText(TDateTime local);

}  // namespace sdr::service
