#pragma once
// What a rebuild of a damaged database file kept, part by part, and the one line that
// says so.

#include <cstdint>
#include <filesystem>
#include <string>

namespace sdr::store::repair {

// Where a part of the rebuilt file came from.
enum class Origin {
  DamagedFile,  // the rows that could be read from the damaged file
  KeptCopy,     // the administrator's copy kept beside the file (it was newer or complete)
  Lost,         // neither had any
};

struct PartRecovered {
  Origin origin = Origin::Lost;
  std::int64_t rows = 0;
};

struct RebuildResult {
  std::filesystem::path file;
  std::int64_t rowsCopied = 0;
  std::int64_t rowsLost = 0;   // rows that were read but could not be stored again
  bool gapsSkipped = false;    // parts of a table could not be read at all
  bool tableListLost = false;  // the first page was unreadable: rows found page by page
  std::filesystem::path damagedCopy;
  // What an administrator made, and the logs.
  PartRecovered settings;
  PartRecovered ntpServers;
  PartRecovered privateServers;
  std::int64_t logRecords = 0;
};

// "Database repair: <file> was damaged and has been rebuilt; ..." naming the kept damaged
// file, where each part came from and what was lost. One line, in English.
std::string Summary(const RebuildResult& result);

}  // namespace sdr::store::repair
