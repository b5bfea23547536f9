#pragma once
// The last run as the running service knows it, in the runtime folder (a memory file
// system, never the data disk): the result and failure of the last run and the stratum
// and correction of the last synchronization. The status command reads it first, so a
// database that could not record the runs (a full disk) does not hide them. Written
// before a waiting caller gets its answer, into a new file renamed into place.

#include <filesystem>
#include <optional>
#include <string>

namespace sdr::service {

struct RunStatus {
  int result = -1;  // the sync result code of the last run
  std::string error;
  double finishedUtc = 0;  // when it ended, a UTC date-time number
  // Of the last synchronization; nothing before the first since the start.
  std::optional<int> stratum;
  std::optional<std::string> correction;
};

std::filesystem::path RunStatusFilePath();
// False with error set when it could not be written.
bool WriteRunStatus(const RunStatus& status, std::string& error);
// Nothing when there is none or it cannot be read.
std::optional<RunStatus> ReadRunStatus();

}  // namespace sdr::service
