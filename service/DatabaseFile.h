#pragma once
// The database file deleted or replaced under the running service, and the rebuilds of a
// damaged one.

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class ServiceLog;

// When the file at the database's path is no longer the one the service works on, moves
// every connection of the service to it, logs one line and sets a fresh file up as at a
// first start. True when the service now works on another file.
bool FollowDatabaseFile(ServiceLog& log, store::TSdrDataBase& db);

// One line (an error in the journal) for each rebuild of a damaged file this process
// made since the last call: the kept damaged file, what was recovered and what was lost.
void LogDatabaseRepairs(ServiceLog& log, store::TSdrDataBase& db);

}  // namespace sdr::service
