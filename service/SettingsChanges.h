#pragma once
// What a reload (SIGHUP, systemctl reload) found changed: the settings an administrator
// makes, as stored, before and after. The values the service writes itself (the last
// synchronization and its details), the window's own state and secrets are left out;
// a changed secret is named without its value.

#include <map>
#include <string>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

using SettingsSnapshot = std::map<std::string, std::string>;

// May throw as the database does.
SettingsSnapshot ReadSettingsSnapshot(store::TSdrDataBase& db);
// "SynchronizeInterval 60 -> 5, ManualPassword changed", or "nothing changed".
std::string DescribeChanges(const SettingsSnapshot& before, const SettingsSnapshot& after);

}  // namespace sdr::service
