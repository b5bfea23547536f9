#pragma once
// An exclusive lock between processes (and between threads: each holds its own
// descriptor) on "<file>.lock" beside the database, for the time of a rebuild or of the
// renewal of the administrator's copy.

#include <filesystem>

#include "platform/UniqueFd.h"

namespace sdr::store {

class RepairLock {
 public:
  explicit RepairLock(const std::filesystem::path& file);
  RepairLock(const RepairLock&) = delete;
  RepairLock& operator=(const RepairLock&) = delete;

 private:
  platform::UniqueFd fd_;
};

}  // namespace sdr::store
