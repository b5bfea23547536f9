#pragma once
// Opening the database file with the damage check, the rebuild of a damaged
// file from the rows that can still be read, and compaction.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/RepairReport.h"
#include "store/SvcSdrDB.h"

namespace sdr::store::repair {

// What opening looks at before the file is used.
enum class OpenCheck {
  // The engine's check of every page, once per process and file state: the service,
  // which owns the file, finds damage at its start and repairs it before it logs.
  WholeFile,
  // What the engine reads to open the file (header and schema). The cost of the whole
  // check grows with the logs (seconds for millions of records), too much for a
  // program a user starts; damage found later ends in an error, and the service's
  // next start or the configuration program's repair mends it.
  Opening,
};
// For this process; WholeFile unless set.
void SetOpenCheck(OpenCheck check);

// Opens the file (creating the folder 0700 and the file 0600 when missing),
// checks it as SetOpenCheck says, rebuilds it at once when it is damaged, and
// creates the missing tables of the set.
std::unique_ptr<sqlite::Connection> OpenDatabase(const std::filesystem::path& file, TableSet set);

// Builds a fresh file from what can be read of the damaged one and puts it in
// its place; the damaged file is kept as "<file>.damaged". Serialised between
// processes by a lock file next to the database.
RebuildResult Rebuild(const std::filesystem::path& file);

// The rebuilds OpenDatabase made in this process since the last call, oldest first: the
// program that opened the file says what happened.
std::vector<RebuildResult> TakeRebuilds();

// True when the file passes the engine's check (full = integrity_check, else quick_check).
bool IsSound(const std::filesystem::path& file, bool full);

}  // namespace sdr::store::repair
