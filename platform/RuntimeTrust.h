#pragma once
// Whom the machine-wide runtime folder and its objects (named events, status block,
// request sockets, last-run file) may belong to: root or the service's user. A folder or
// object of anyone else could hold a squatted socket or a forged status block, so the
// service refuses to start on it and the programs refuse to read or call through it.

#include <sys/types.h>

#include <string>

namespace sdr::platform {

// Root; the service's user: the owner of the data folder, the `_sundrel` user; under a
// relocated root (tests, demos) also this process's own user.
bool IsServiceOwner(uid_t uid);

// Empty when the runtime folder is missing or may be trusted: a folder (no link) of the
// service's user or root that no one else may write to. Else the line that says why not,
// naming the folder and its owner.
std::string RuntimeDirRefusal();

// An object of the runtime folder, owned by `owner`, may be read or called: its owner is
// the service's user or root and the folder may be trusted. False with errno = EPERM.
bool IsTrustedRuntimeObject(uid_t owner);

// Sets the mode of the file open on `fd`, also of a descriptor opened with O_PATH (a socket
// or a file that must not be opened for real), which fchmod does not take. 0, or errno.
int SetModeOfOpened(int fd, mode_t mode);

}  // namespace sdr::platform
