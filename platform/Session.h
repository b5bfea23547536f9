#pragma once
// The logon session of this process and the folders where named objects live.

#include <filesystem>
#include <string>

namespace sdr::platform {

// Decimal session identifier without leading zeros: XDG_SESSION_ID when it is a
// number, else the kernel audit session id, else "0".
std::string SessionNumber();

// Creates (if needed) the machine-wide runtime folder (paths::RuntimeDir(), mode 0755,
// set again on the opened folder when it is this user's) and returns it. Throws
// std::system_error when it cannot be created, and with EPERM when it belongs to anyone
// but the service's user or root, or another owner's folder may be written by others
// (RuntimeTrust.h says why in a line).
std::filesystem::path EnsureRuntimeDir();

// Creates (if needed) the per-user folder (paths::SessionDir(), mode 0700) and returns
// it. An existing folder must be a real directory owned by this user and not open to
// others (it may live in /tmp, where someone else could have planted it); otherwise
// throws std::system_error (EPERM / ENOTDIR).
std::filesystem::path EnsureSessionDir();

}  // namespace sdr::platform
