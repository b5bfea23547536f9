#pragma once
// The service's reads of numbers whose range the table of keys sets. A stored value the
// table refuses (written around the window and the command line, with the sqlite3 tool
// say) is not used: the key's default is, and an event-log line names the key, what it
// takes and the default, so the service never acts on a value the window would refuse.

#include <cstdint>

#include "common/SettingsKeys.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

// The line goes through log.
std::int32_t ReadCheckedInteger(ServiceLog& log, store::TSdrDataBase& db, const settings::Key& key);
double ReadCheckedFloat(ServiceLog& log, store::TSdrDataBase& db, const settings::Key& key);

}  // namespace sdr::service
