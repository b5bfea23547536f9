#pragma once
// Keeps the last day's synchronizations of the service and writes them to the runtime
// folder after each (common/RecentOffsets), for the Control-Center's sparkline. Seeded
// from the time log when the service starts, so a restart keeps the day. Thread-safe: the
// loop seeds it, the run's thread adds to it.

#include <mutex>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/RecentOffsets.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class RecentOffsetsWriter {
 public:
  // The time log's records of the day before `nowUtc`; false with `error` set when the
  // file could not be written (a failed read of the log throws like every read).
  bool Seed(store::TSdrDataBase& db, TDateTime nowUtc, std::string& error);
  bool Add(const OffsetPoint& point, std::string& error);

 private:
  bool Write(std::string& error);

  std::mutex lock_;
  std::vector<OffsetPoint> points_;
};

}  // namespace sdr::service
