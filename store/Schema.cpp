#include "store/Schema.h"

#include "store/Sqlite.h"

namespace sdr::store::schema {

// WIDESTRING(n) is TEXT whose length the store checks before writing (and a CHECK
// constraint guards against any other writer); DATETIME is REAL days since
// 1899-12-30; MEMO is TEXT in UTF-8. CONFIGNAME compares without letter case.
const std::vector<Table>& AllTables() {
  static const std::vector<Table> tables = {
      {"Config",
       "CONFIGNAME TEXT NOT NULL COLLATE NOCASE CHECK(length(CONFIGNAME) <= 32), "
       "CONFIGVALUE TEXT CHECK(length(CONFIGVALUE) <= 255)",
       "CONFIGNAME, CONFIGVALUE",
       {{"idxName", "CONFIGNAME"}}},
      {"EventLog",
       "ID INTEGER PRIMARY KEY AUTOINCREMENT, LOGTIME REAL NOT NULL, EVENT TEXT",
       "ID, LOGTIME, EVENT",
       {{"idxTime_EventLog", "LOGTIME"}}},
      {"TimeLog",
       "ID INTEGER PRIMARY KEY AUTOINCREMENT, LOGTIME REAL NOT NULL, "
       "SERVER TEXT CHECK(length(SERVER) <= 255), OFFSET REAL, DELAY REAL, STRATUM INTEGER",
       "ID, LOGTIME, SERVER, OFFSET, DELAY, STRATUM",
       {{"idxTime_TimeLog", "LOGTIME"}}},
      {"ServerLog",
       "ID INTEGER PRIMARY KEY AUTOINCREMENT, LOGTIME REAL NOT NULL, "
       "IP TEXT CHECK(length(IP) <= 255), PORT INTEGER, SIZE INTEGER, "
       "MODE TEXT CHECK(length(MODE) <= 255), ORGTIME REAL",
       "ID, LOGTIME, IP, PORT, SIZE, MODE, ORGTIME",
       {{"idxTime_ServerLog", "LOGTIME"}}},
      {"CommonServer",
       "ID INTEGER PRIMARY KEY AUTOINCREMENT, SERVER TEXT CHECK(length(SERVER) <= 255), "
       "PORT INTEGER, STRATUM INTEGER, COUNTRY TEXT CHECK(length(COUNTRY) <= 255)",
       "ID, SERVER, PORT, STRATUM, COUNTRY",
       {{"idxCountry_CommonServer", "COUNTRY"},
        {"idxServer_CommonServer", "SERVER"},
        {"idxStratum_CommonServer", "STRATUM"}}},
      {"PrivateServer",
       "ID INTEGER PRIMARY KEY AUTOINCREMENT, SERVER TEXT CHECK(length(SERVER) <= 255), "
       "PORT INTEGER, STRATUM INTEGER, COUNTRY TEXT CHECK(length(COUNTRY) <= 255)",
       "ID, SERVER, PORT, STRATUM, COUNTRY",
       {{"idxCountry_PrivateServer", "COUNTRY"},
        {"idxServer_PrivateServer", "SERVER"},
        {"idxStratum_PrivateServer", "STRATUM"}}},
      {"NtpServer",
       "ID INTEGER PRIMARY KEY AUTOINCREMENT, SERVER TEXT CHECK(length(SERVER) <= 255), "
       "IDX INTEGER, PORT INTEGER, STRATUM INTEGER, "
       "COUNTRY TEXT CHECK(length(COUNTRY) <= 255)",
       "ID, SERVER, IDX, PORT, STRATUM, COUNTRY",
       {{"idxCountry_NtpServer", "COUNTRY"},
        {"idxIndex", "IDX"},
        {"idxStratum_NtpServer", "STRATUM"},
        {"idxServer_NtpServer", "SERVER"}}},
  };
  return tables;
}

const Table* FindTable(std::string_view name) {
  for (const Table& table : AllTables()) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

std::vector<const Table*> TablesOf(TableSet set) {
  if (set == TableSet::All) {
    std::vector<const Table*> all;
    for (const Table& table : AllTables()) all.push_back(&table);
    return all;
  }
  return {FindTable("Config"), FindTable("EventLog"), FindTable("TimeLog"), FindTable("ServerLog"),
          FindTable("NtpServer")};
}

std::string CreateSql(const Table& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (" +
                    std::string(table.columns) + ");";
  for (const auto& [index, field] : table.indexes) {
    sql += " CREATE INDEX IF NOT EXISTS " + std::string(index) + " ON " + std::string(table.name) +
           " (" + std::string(field) + ");";
  }
  return sql;
}

void CreateMissingTables(sqlite::Connection& db, TableSet set) {
  const std::vector<const Table*> tables = TablesOf(set);
  // Most opens find every table; only a file that lacks one takes the write lock.
  bool complete = true;
  db.Read([&] {
    complete = true;
    for (const Table* table : tables) complete = complete && db.TableExists(table->name);
  });
  if (complete) return;
  db.Write([&] {
    for (const Table* table : tables) {
      if (!db.TableExists(table->name)) db.Exec(CreateSql(*table));
    }
  });
}

}  // namespace sdr::store::schema
