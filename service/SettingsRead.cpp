/*
 * Each read hands the database a refusal string; when the database fills it, one event-log line
 * naming the refusal and the key's default is written, and the value the database returned goes
 * back to the caller unchanged.
 */
#include "service/SettingsRead.h"

#include <string>

#include "service/LogEvent.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

// The text after the colon is the database's own refusal.
void LogRefused(ServiceLog& log, store::TSdrDataBase& db, const settings::Key& key,
                const std::string& refusal) {
  log.Event(
      "Setting not used: " + refusal + "; the default " + std::string(key.defaultText) + " applies",
      db);
}

}  // namespace

std::int32_t ReadCheckedInteger(ServiceLog& log, store::TSdrDataBase& db,
                                const settings::Key& key) {
  std::string refusal;
  const std::int32_t value = db.ReadInteger(key, &refusal);
  if (!refusal.empty()) LogRefused(log, db, key, refusal);
  return value;
}

double ReadCheckedFloat(ServiceLog& log, store::TSdrDataBase& db, const settings::Key& key) {
  std::string refusal;
  const double value = db.ReadFloat(key, &refusal);
  if (!refusal.empty()) LogRefused(log, db, key, refusal);
  return value;
}

}  // namespace sdr::service
