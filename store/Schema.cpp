/*
 * AllTables holds one static definition per table, and FindTable and TablesOf hand out pointers
 * into it. CreateSql and PresentFields turn a definition into SQL text. CreateMissingTables first
 * checks the file under a read transaction. It takes the write transaction only when a table or an
 * added column is absent, and then either creates the whole table or appends the missing columns
 * with ALTER TABLE.
 */
#include "store/Schema.h"

#include "store/Sqlite.h"

namespace sdr::store::schema {

// WIDESTRING(n) is TEXT whose length the store checks before writing (and a CHECK
// constraint guards against any other writer); DATETIME is REAL days since
// 1899-12-30; MEMO is TEXT in UTF-8. CONFIGNAME compares without letter case.
const std::vector<Table>& AllTables() {
  // Built on the first call and kept for the whole process, so the pointers that FindTable and
  // TablesOf return stay valid.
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
       "SERVER TEXT CHECK(length(SERVER) <= 255), OFFSET REAL, DELAY REAL, STRATUM INTEGER, "
       "CORRECTION TEXT CHECK(length(CORRECTION) <= 255)",
       "ID, LOGTIME, SERVER, OFFSET, DELAY, STRATUM, CORRECTION",
       {{"idxTime_TimeLog", "LOGTIME"}},
       // How the offset was applied: "stepped" or "slewed".
       {{"CORRECTION", "CORRECTION TEXT CHECK(length(CORRECTION) <= 255)"}}},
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
    // The match is exact and case-sensitive, so "config" finds nothing and returns nullptr.
    if (table.name == name) return &table;
  }
  return nullptr;
}

std::vector<const Table*> TablesOf(TableSet set) {
  // Any set other than All gets the same five tables, which leaves out CommonServer and
  // PrivateServer.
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
  // IF NOT EXISTS on the table and on each index lets the text run again on a file that already
  // has some of them.
  for (const auto& [index, field] : table.indexes) {
    sql += " CREATE INDEX IF NOT EXISTS " + std::string(index) + " ON " + std::string(table.name) +
           " (" + std::string(field) + ");";
  }
  return sql;
}

std::string PresentFields(sqlite::Connection& db, const Table& table) {
  std::string present;
  // The parsing relies on fields separated by a comma and exactly one space, since substr(comma +
  // 2) skips both. For example, "ID, LOGTIME, SERVER" yields "ID", "LOGTIME" and "SERVER".
  std::string_view rest = table.fields;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view field = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    bool added = false;
    // Only columns listed in added are checked against the file. For TimeLog in an older file
    // without CORRECTION, the result is "ID, LOGTIME, SERVER, OFFSET, DELAY, STRATUM".
    for (const auto& [name, definition] : table.added) added = added || name == field;
    if (added && !db.ColumnExists(table.name, field)) continue;
    if (!present.empty()) present += ", ";
    present += field;
  }
  return present;
}

namespace {

// Whether the file's table lacks the table or one of its added columns.
bool Incomplete(sqlite::Connection& db, const Table& table) {
  // A missing table is reported at once; added columns are checked only on a table that exists.
  if (!db.TableExists(table.name)) return true;
  for (const auto& [name, definition] : table.added) {
    if (!db.ColumnExists(table.name, name)) return true;
  }
  return false;
}

}  // namespace

void CreateMissingTables(sqlite::Connection& db, TableSet set) {
  const std::vector<const Table*> tables = TablesOf(set);
  // Most opens find every table complete; only a file that lacks something takes
  // the write lock.
  bool complete = true;
  db.Read([&] {
    // Reset inside the callback, so each run of it starts from true.
    complete = true;
    for (const Table* table : tables) complete = complete && !Incomplete(db, *table);
  });
  if (complete) return;
  // The checks are repeated under the write transaction instead of reusing the read pass, so a
  // table or column that appeared in between is not created twice.
  db.Write([&] {
    for (const Table* table : tables) {
      if (!db.TableExists(table->name)) {
        // A newly created table already has every column, the added ones included, because its
        // columns text lists them all, so no ALTER follows.
        db.Exec(CreateSql(*table));
        continue;
      }
      for (const auto& [name, definition] : table->added) {
        // Rows already in the table get NULL in the new column.
        if (!db.ColumnExists(table->name, name)) {
          db.Exec("ALTER TABLE " + std::string(table->name) + " ADD COLUMN " +
                  std::string(definition));
        }
      }
    }
  });
}

}  // namespace sdr::store::schema
