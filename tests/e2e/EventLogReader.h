#pragma once
// Reads the event log of a database file the way an administrator would: straight
// from the file, in the order the lines were written.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sdr::test {

inline std::vector<std::string> EventLogLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT EVENT FROM EventLog ORDER BY ID", -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        lines.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return lines;
}

}  // namespace sdr::test
