#include "service/DatabaseFile.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/SystemClock.h"
#include "service/LogEvent.h"
#include "store/CommonList.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {

bool FollowDatabaseFile(store::TSdrDataBase& db) {
  if (!db.FileReplaced()) return false;
  std::error_code error;
  const bool deleted = !std::filesystem::exists(db.FileName(), error);
  if (!db.MoveToFileAtPath()) return false;
  LogEvent("Database " + db.FileName().string() +
               (deleted ? " was deleted: the service works on a new file in its place"
                        : " was replaced: the service works on the file put in its place"),
           db);
  store::LoadBundledCommonList(db, store::BundledCommonListFile());
  db.SeedNtpServerList(platform::Clock().NowLocal());
  return true;
}

}  // namespace sdr::service
