/*
 * Reads and writes rows of table Config, checking the key and value text before touching the
 * database. Each operation runs inside the connection's retried transaction, so a nested call
 * joins the caller's transaction.
 */
#include "store/SettingsTable.h"

#include "store/SettingsCodec.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::store::configtable {

void CheckKey(std::string_view key) {
  if (key.empty()) throw StoreError("A setting name must not be empty");
  // Only the key's first 64 bytes name it in the message, so a very long key still gives a short
  // error.
  codec::CheckText("The setting name \"" + std::string(key.substr(0, 64)) + "\"", key,
                   kMaxKeyLength);
}

std::optional<std::string> Read(sqlite::Connection& db, std::string_view key) {
  CheckKey(key);
  std::optional<std::string> value;
  db.Read([&] {
    // CONFIGNAME is declared COLLATE NOCASE: the comparison ignores letter case.
    sqlite::Statement query =
        db.Prepare("SELECT CONFIGVALUE FROM Config WHERE CONFIGNAME = ?1 ORDER BY rowid LIMIT 1");
    query.Bind(1, key);
    value = query.Step() ? std::optional<std::string>(query.Text(0)) : std::nullopt;
  });
  return value;
}

void Write(sqlite::Connection& db, std::string_view key, std::string_view value) {
  CheckKey(key);
  codec::CheckText("The value of setting " + std::string(key), value, kMaxValueLength);
  db.Write([&] {
    sqlite::Statement update =
        db.Prepare("UPDATE Config SET CONFIGVALUE = ?1 WHERE CONFIGNAME = ?2");
    update.Bind(1, value).Bind(2, key);
    update.Run();
    // The UPDATE changes every row whose name matches in any letter case; only when none matched
    // is a row appended.
    if (db.Changes() > 0) return;
    sqlite::Statement insert =
        db.Prepare("INSERT INTO Config (CONFIGNAME, CONFIGVALUE) VALUES (?1, ?2)");
    insert.Bind(1, key).Bind(2, value);
    insert.Run();
  });
}

}  // namespace sdr::store::configtable
