#include "service/SettingsRead.h"

#include <string>

#include "service/LogEvent.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

void LogRefused(store::TSdrDataBase& db, const settings::Key& key, const std::string& refusal) {
  LogEvent(
      "Setting not used: " + refusal + "; the default " + std::string(key.defaultText) + " applies",
      db);
}

}  // namespace

std::int32_t ReadCheckedInteger(store::TSdrDataBase& db, const settings::Key& key) {
  std::string refusal;
  const std::int32_t value = db.ReadInteger(key, &refusal);
  if (!refusal.empty()) LogRefused(db, key, refusal);
  return value;
}

double ReadCheckedFloat(store::TSdrDataBase& db, const settings::Key& key) {
  std::string refusal;
  const double value = db.ReadFloat(key, &refusal);
  if (!refusal.empty()) LogRefused(db, key, refusal);
  return value;
}

}  // namespace sdr::service
