/*
 * Opens a path one component at a time from "/", each step with openat below the descriptor of the
 * step before, and checks every opened object with fstat through Judge before it becomes the next
 * parent. Walk holds one descriptor at a time and keeps the path text only for reports. Any
 * failure returns at once through Fail with the problem, the errno (0 when a rule was broken
 * rather than a call refused) and the step reached; success hands back the last descriptor.
 */
#include "platform/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace sdr::platform {
namespace {

// The checks run in the order link, owner, writability, so a step that breaks several rules
// reports the first one. For example, a root-owned folder with mode 1777 passes, while mode 0777,
// or 1777 owned by this user rather than root, fails as Writable.
TrustProblem Judge(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return TrustProblem::Link;
  if (!TrustedOwner(st.st_uid)) return TrustProblem::Owner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    if (!sticky) return TrustProblem::Writable;
  }
  return TrustProblem::None;
}

TrustedOpen Fail(TrustProblem problem, int error, const std::filesystem::path& at) {
  TrustedOpen result;
  result.problem = problem;
  result.error = error;
  result.at = at;
  return result;
}

// Why `name` below `dir` could not be opened: a link and a step of the wrong kind are
// told apart from the system's other refusals.
TrustProblem OpenFailure(int dir, const char* name, int error) {
  // ENOENT means the name is absent. ELOOP (from O_NOFOLLOW) or ENOTDIR (from O_DIRECTORY) is
  // looked at again without following, so a link is reported apart from a wrong kind.
  if (error == ENOENT) return TrustProblem::Missing;
  if (error == ELOOP || error == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return S_ISLNK(st.st_mode) ? TrustProblem::Link : TrustProblem::Kind;
    }
  }
  return TrustProblem::System;
}

TrustedOpen Walk(const std::filesystem::path& absolute, bool folder, bool create, mode_t lastMode) {
  // Normalizing folds "." and ".." in the text before any lookup, so "/a/b/../c" is walked as
  // /a/c.
  const std::filesystem::path path = absolute.lexically_normal();
  if (!path.is_absolute()) return Fail(TrustProblem::System, EINVAL, absolute);
  std::vector<std::string> steps;
  // A trailing separator yields an empty element, which is skipped: "/etc/" gives the single step
  // "etc".
  for (const std::filesystem::path& step : path.relative_path()) {
    if (!step.empty()) steps.push_back(step.string());
  }
  std::filesystem::path here = "/";
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(TrustProblem::System, errno, here);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(TrustProblem::System, errno, here);
  // The root itself is judged as well, so a root owned by another user fails before any step.
  if (const TrustProblem problem = Judge(st); problem != TrustProblem::None) {
    return Fail(problem, 0, here);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    // Every step but the last must be a folder; the last one is a folder only when a folder was
    // asked for.
    const bool wantFolder = !last || folder;
    const char* name = steps[i].c_str();
    here /= steps[i];
    if (!wantFolder) {
      // Looked at before it is opened: opening a device or a pipe may have effects.
      if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(OpenFailure(dir.get(), name, errno), errno, here);
      }
      if (!S_ISREG(st.st_mode)) {
        return Fail(S_ISLNK(st.st_mode) ? TrustProblem::Link : TrustProblem::Kind, 0, here);
      }
    }
    // O_NOFOLLOW refuses a link at this step. O_NONBLOCK keeps the open from blocking if a
    // non-regular file replaced the checked one after the fstatat; the fstat below then catches
    // its kind.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (wantFolder ? O_DIRECTORY : O_NONBLOCK);
    UniqueFd next(::openat(dir.get(), name, flags));
    // Only folders are ever created. EEXIST from mkdirat means someone made the folder meanwhile,
    // and the second openat then meets whatever exists there, which is judged like any other step.
    if (!next && errno == ENOENT && create && wantFolder) {
      if (::mkdirat(dir.get(), name, last ? lastMode : 0755) != 0 && errno != EEXIST) {
        return Fail(TrustProblem::System, errno, here);
      }
      next.Reset(::openat(dir.get(), name, flags));
    }
    if (!next) return Fail(OpenFailure(dir.get(), name, errno), errno, here);
    if (::fstat(next.get(), &st) != 0) return Fail(TrustProblem::System, errno, here);
    if (const TrustProblem problem = Judge(st); problem != TrustProblem::None) {
      return Fail(problem, 0, here);
    }
    if (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return Fail(TrustProblem::Kind, 0, here);
    }
    // Moving the new descriptor in closes its parent, so only one step is held open at a time.
    dir = std::move(next);
  }
  // A file was asked for at "/" itself: with no steps, the root folder is all that is held.
  if (!folder && steps.empty()) return Fail(TrustProblem::Kind, 0, here);
  TrustedOpen result;
  result.fd = std::move(dir);
  result.at = here;
  return result;
}

}  // namespace

bool TrustedOwner(uid_t owner) {
  // The effective user is compared, so trust follows the user the process acts as.
  return owner == 0 || owner == ::geteuid();
}

TrustedOpen OpenTrustedFile(const std::filesystem::path& absolute) {
  return Walk(absolute, false, false, 0);
}

TrustedOpen OpenTrustedFolder(const std::filesystem::path& absolute, bool create, mode_t lastMode) {
  return Walk(absolute, true, create, lastMode);
}

}  // namespace sdr::platform
