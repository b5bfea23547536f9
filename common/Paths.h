#pragma once
// Where every program finds the system's files. With SUNDREL_ROOT set, every
// system path lives below that folder instead of "/", so tests and demos never
// touch the real system.

#include <filesystem>

namespace sdr::paths {

// SUNDREL_ROOT, or "/" when it is not set.
std::filesystem::path Root();

// <root>/var/lib/sundrel: the database file and the machine key.
std::filesystem::path DataDir();
// <root>/var/lib/sundrel/Sundrel.db
std::filesystem::path DatabaseFile();
// <root>/var/cache/sundrel/updates: downloaded packages, root's alone (the data folder
// belongs to the service user, so nothing root installs may lie there).
std::filesystem::path PackageCacheDir();
// <root>/etc/sundrel/update-keys.d: update keys an administrator adds (*.pub).
std::filesystem::path UpdateKeyDir();
// <root>/run/sundrel: the machine-wide named objects.
std::filesystem::path RuntimeDir();
// <root>/run/systemd/timesync/synchronized: the flag systemd-time-wait-sync waits for.
std::filesystem::path TimesyncFlagFile();
// <root>/etc/systemd/system: where the service unit is installed.
std::filesystem::path UnitDir();
// Per-user runtime folder: $XDG_RUNTIME_DIR/sundrel, else /tmp/sundrel-<uid>
// (below the root when relocated and this user may write there).
std::filesystem::path SessionDir();
// $XDG_CONFIG_HOME (else ~/.config), below the root when relocated and this user
// may write there.
std::filesystem::path UserConfigHome();

}  // namespace sdr::paths
