#pragma once
// Files and folders that a program running as root may act on. Every step from "/" down
// to the object must belong to root or to this process's own user, no one else may
// change it, and no step may be a symbolic link. A folder that others may write to is
// passed only when root owns it and its sticky bit is set (as /tmp): there no one else
// may rename or remove what a trusted user put in it. Each step is opened below the one
// before it, so the object checked is the one held open, whatever is renamed meanwhile.

#include <sys/types.h>

#include <filesystem>

#include "platform/UniqueFd.h"

namespace sdr::platform {

enum class TrustProblem {
  None,
  Missing,   // a step does not exist
  Link,      // a step is a symbolic link
  Owner,     // a step belongs to another user
  Writable,  // others than its owner may change a step
  Kind,      // a step is not a folder, or the object not of the kind asked for
  System,    // the system refused a step; `error` says why
};

struct TrustedOpen {
  UniqueFd fd;
  TrustProblem problem = TrustProblem::None;
  int error = 0;
  std::filesystem::path at;  // the step at fault
  explicit operator bool() const { return problem == TrustProblem::None; }
  // Another user could have put or changed it, as opposed to it missing or unreadable.
  bool Untrusted() const {
    return problem == TrustProblem::Link || problem == TrustProblem::Owner ||
           problem == TrustProblem::Writable;
  }
};

// Root and the user this process runs as.
bool TrustedOwner(uid_t owner);

// The regular file at `absolute`, opened for reading, when it and every folder above it
// pass.
TrustedOpen OpenTrustedFile(const std::filesystem::path& absolute);

// The folder at `absolute` (opened for reading) when it and every folder above it pass.
// With `create`, missing folders are made on the way: 0755, the last one `lastMode`.
TrustedOpen OpenTrustedFolder(const std::filesystem::path& absolute, bool create = false,
                              mode_t lastMode = 0755);

}  // namespace sdr::platform
