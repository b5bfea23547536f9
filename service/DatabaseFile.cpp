#include "service/DatabaseFile.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/SystemClock.h"
#include "service/LogEvent.h"
#include "store/CommonList.h"
#include "store/Repair.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {

void LogDatabaseRepairs(ServiceLog& log, store::TSdrDataBase& db) {
  for (const store::repair::RebuildResult& result : store::repair::TakeRebuilds()) {
    log.Event(store::repair::Summary(result), db);
  }
}

bool FollowDatabaseFile(ServiceLog& log, store::TSdrDataBase& db) {
  // A worker's own object may have met and mended damage since the last look.
  LogDatabaseRepairs(log, db);
  // One move at a time, its seeding included: a manual request that follows meanwhile
  // reads the new file only once it holds its server list.
  static std::mutex moving;
  std::lock_guard guard(moving);
  if (!db.FileReplaced()) return false;
  std::error_code error;
  const bool deleted = !std::filesystem::exists(db.FileName(), error);
  if (!db.MoveToFileAtPath()) return false;
  LogDatabaseRepairs(log, db);
  store::LoadBundledCommonList(db, store::BundledCommonListFile());
  db.SeedNtpServerList(platform::Clock().NowLocal());
  log.Event("Database " + db.FileName().string() +
                (deleted ? " was deleted: the service works on a new file in its place"
                         : " was replaced: the service works on the file put in its place"),
            db);
  return true;
}

}  // namespace sdr::service
