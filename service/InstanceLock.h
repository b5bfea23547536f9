#pragma once
// One service per root: a lock on a file in the runtime folder, held for the life of the
// process (the kernel lets it go however the process ends, so nothing is left to clean).

#include <sys/types.h>

#include <memory>

#include "platform/UniqueFd.h"

namespace sdr::service {

class InstanceLock {
 public:
  // Takes the lock. Nothing when another process holds it: holder is then its process
  // id (0 when it cannot be told) and errno EEXIST; on any other failure holder is 0 and
  // errno says why.
  static std::unique_ptr<InstanceLock> Take(pid_t& holder);

 private:
  explicit InstanceLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace sdr::service
