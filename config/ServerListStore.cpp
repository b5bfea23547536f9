/*
 * Runs the SQL behind the three server lists: catalogue lookups for the NTP page, the IDX-ordered
 * inserts and swaps of NtpServer, and appends, replacements and deletes in CommonServer and
 * PrivateServer. Every call goes through TSdrDataBase::WithConnection, and the writing calls pass
 * true as its second argument and group all their statements in that one call. Entries are checked
 * with store::CheckServerEntry before a connection is opened, so a refused entry throws StoreError
 * and writes nothing. Each lambda resets its result first because a read may run again from the
 * start after a busy file.
 */
#include "config/ServerListStore.h"

#include <QString>
#include <algorithm>

#include "store/ServerEntry.h"
#include "store/SettingsCodec.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

using store::sqlite::Connection;
using store::sqlite::Statement;

// Binds the text, or SQL NULL when the optional holds nothing; returning the statement lets calls
// chain as with Bind.
Statement& BindOpt(Statement& s, int index, const std::optional<std::string>& text) {
  return text ? s.Bind(index, *text) : s.BindNull(index);
}

Statement& BindOpt(Statement& s, int index, const std::optional<std::int64_t>& value) {
  return value ? s.Bind(index, *value) : s.BindNull(index);
}

// The one check of every way into a list; callers that show refusals check first, in the
// window's language.
void CheckEntry(ServerTable table, const std::string& server, std::int64_t port,
                std::int64_t stratum, const std::string& country) {
  // The error text has the form NtpServer "name": followed by the refusal text, naming the table
  // and the server that was refused.
  if (const auto refusal = store::CheckServerEntry(server, port, stratum, country)) {
    throw store::StoreError(std::string(TableName(table)) + " \"" + server +
                            "\": " + store::RefusalText(*refusal));
  }
}

void CheckValues(ServerTable table, const ServerValues& v) {
  CheckEntry(table, v.server, v.port, v.stratum, v.country);
}

// Shared by AppendServer and ReplaceServer; it runs on the caller's connection inside that
// caller's WithConnection call and returns the new row's ID.
std::int64_t Insert(Connection& c, ServerTable table, const ServerValues& v) {
  Statement insert = c.Prepare(std::string("INSERT INTO ") + TableName(table) +
                               " (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4)");
  insert.Bind(1, v.server).Bind(2, v.port).Bind(3, v.stratum).Bind(4, v.country).Run();
  return c.LastInsertRowId();
}

}  // namespace

const char* TableName(ServerTable table) {
  switch (table) {
    case ServerTable::Ntp:
      return "NtpServer";
    case ServerTable::Common:
      return "CommonServer";
    case ServerTable::Private:
      return "PrivateServer";
  }
  // Reached only with a value outside the three enumerators, which falls back to NtpServer.
  return "NtpServer";
}

std::vector<std::optional<std::string>> CatalogueCountries(store::TSdrDataBase& db,
                                                           ServerTable catalogue) {
  std::vector<std::optional<std::string>> countries;
  db.WithConnection([&](Connection& c) {
    // Cleared first so that a rerun of the lambda does not append a second copy; SQLite sorts NULL
    // before any text, so a NULL country comes first as an entry without value.
    countries.clear();
    Statement query = c.Prepare(std::string("SELECT DISTINCT COUNTRY FROM ") +
                                TableName(catalogue) + " ORDER BY COUNTRY");
    while (query.Step()) countries.push_back(query.TextOrNull(0));
  });
  return countries;
}

std::vector<ServerRecord> CatalogueServers(store::TSdrDataBase& db, ServerTable catalogue,
                                           const std::optional<std::string>& country,
                                           int stratumChoice) {
  // The comparison is chosen from fixed texts; the stratum itself is bound.
  const bool above = stratumChoice >= 2;
  // Choice 0 binds stratum 1 with =, choice 1 binds 2 with =, and choice 2 or more binds 2 with >;
  // a negative choice counts as 0, so -1 gives = 1.
  const int stratum = above ? 2 : std::max(stratumChoice, 0) + 1;
  std::vector<ServerRecord> servers;
  db.WithConnection([&](Connection& c) {
    servers.clear();
    // COUNTRY IS ?1 is used rather than = so that a NULL bound by BindOpt matches the NULL-country
    // rows; = with NULL would match none.
    Statement query = c.Prepare(
        std::string("SELECT DISTINCT SERVER, COUNTRY, PORT, STRATUM FROM ") + TableName(catalogue) +
        " WHERE COUNTRY IS ?1 AND STRATUM " + (above ? ">" : "=") + " ?2 ORDER BY SERVER");
    BindOpt(query, 1, country).Bind(2, stratum);
    while (query.Step()) {
      ServerRecord r;
      r.server = query.TextOrNull(0);
      r.country = query.TextOrNull(1);
      r.port = query.Int64OrNull(2);
      r.stratum = query.Int64OrNull(3);
      servers.push_back(std::move(r));
    }
  });
  return servers;
}

std::optional<std::int64_t> FindNtpServer(store::TSdrDataBase& db, const std::string& server) {
  // Host names may be written in any script: Qt's case folding, not SQLite's ASCII-only NOCASE.
  const QString wanted = QString::fromStdString(server);
  std::optional<std::int64_t> found;
  db.WithConnection([&](Connection& c) {
    found.reset();
    // Every row is read and compared in C++, so the cost grows with the list; rows without SERVER
    // are skipped, and the first match in IDX, ID order wins.
    Statement query = c.Prepare("SELECT ID, SERVER FROM NtpServer ORDER BY IDX, ID");
    while (query.Step()) {
      if (query.IsNull(1)) continue;
      if (QString::fromStdString(query.Text(1)).compare(wanted, Qt::CaseInsensitive) == 0) {
        found = query.Int64(0);
        return;
      }
    }
  });
  return found;
}

std::int64_t AddNtpServer(store::TSdrDataBase& db, std::optional<std::int64_t> selectedId,
                          const ServerRecord& values) {
  // Missing fields are checked as their defaults (port 123, stratum 1, empty text), while the
  // insert below still stores them as NULL.
  CheckEntry(ServerTable::Ntp, values.server.value_or(""), values.port.value_or(123),
             values.stratum.value_or(1), values.country.value_or(""));
  std::int64_t id = 0;
  db.WithConnection(
      [&](Connection& c) {
        // The list in its order: (ID, IDX), a NULL IDX counting as 0 as the grid shows it.
        std::vector<std::pair<std::int64_t, std::int64_t>> rows;
        Statement list = c.Prepare("SELECT ID, IFNULL(IDX, 0) FROM NtpServer ORDER BY IDX, ID");
        while (list.Step()) rows.emplace_back(list.Int64(0), list.Int64(1));
        std::int64_t idx = 0;
        // A selectedId without a value equals no ID, so it leads to the append branch, as a
        // deleted row does.
        const auto selected = std::find_if(rows.begin(), rows.end(),
                                           [&](const auto& r) { return r.first == selectedId; });
        if (rows.empty()) {
          idx = 0;
        } else if (selected == rows.end()) {
          // Appends at one past the largest IDX: IDX values 0, 1 and 5 give 6, and gaps and ties
          // among the others are left as they are.
          idx = std::max_element(rows.begin(), rows.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; })
                    ->second +
                1;
        } else {
          // Inserts above the selected row: with rows A 0, B 1 and C 2 and B selected, B becomes
          // 2, C becomes 3 and the new row takes 1.
          idx = selected->second;
          Statement renumber = c.Prepare("UPDATE NtpServer SET IDX = ?1 WHERE ID = ?2");
          std::int64_t next = idx;
          for (auto it = selected; it != rows.end(); ++it) {
            // Reset lets the one prepared UPDATE be bound again for each row.
            renumber.Reset();
            renumber.Bind(1, ++next).Bind(2, it->first).Run();
          }
        }
        Statement insert = c.Prepare(
            "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4, "
            "?5)");
        BindOpt(insert, 1, values.server).Bind(2, idx);
        BindOpt(insert, 3, values.port);
        BindOpt(insert, 4, values.stratum);
        BindOpt(insert, 5, values.country).Run();
        // Read on the same connection right after the insert, inside the same call.
        id = c.LastInsertRowId();
      },
      true);
  return id;
}

bool SwapNtpIndexes(store::TSdrDataBase& db, std::int64_t first, std::int64_t second) {
  bool swapped = false;
  db.WithConnection(
      [&](Connection& c) {
        swapped = false;
        Statement read = c.Prepare("SELECT IDX FROM NtpServer WHERE ID = ?1");
        read.Bind(1, first);
        // A missing first or second row returns before any UPDATE, so nothing changes and false is
        // returned.
        if (!read.Step()) return;
        const std::optional<std::int64_t> a = read.Int64OrNull(0);
        read.Reset();
        read.Bind(1, second);
        if (!read.Step()) return;
        const std::optional<std::int64_t> b = read.Int64OrNull(0);
        Statement write = c.Prepare("UPDATE NtpServer SET IDX = ?1 WHERE ID = ?2");
        // Both IDX values are read before either write, so the exchange needs no temporary; a NULL
        // IDX moves across as NULL.
        BindOpt(write, 1, b).Bind(2, first).Run();
        write.Reset();
        BindOpt(write, 1, a).Bind(2, second).Run();
        swapped = true;
      },
      true);
  return swapped;
}

std::int64_t AppendServer(store::TSdrDataBase& db, ServerTable table, const ServerValues& values) {
  // Checked before the connection is opened, so a refused entry throws and nothing is written.
  CheckValues(table, values);
  std::int64_t id = 0;
  db.WithConnection([&](Connection& c) { id = Insert(c, table, values); }, true);
  return id;
}

std::pair<std::int64_t, std::int64_t> AppendServers(store::TSdrDataBase& db, ServerTable table,
                                                    const std::vector<ServerValues>& rows) {
  // Every row is checked before any is written, so one refused row throws for the whole batch.
  for (const ServerValues& v : rows) CheckValues(table, v);
  std::pair<std::int64_t, std::int64_t> ids{0, -1};
  // {0, -1} makes a loop from first to last run zero times.
  if (rows.empty()) return ids;
  db.WithConnection(
      [&](Connection& c) {
        // Inside one write transaction nobody else appends: the IDs follow one another.
        Statement insert = c.Prepare(std::string("INSERT INTO ") + TableName(table) +
                                     " (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4)");
        bool first = true;
        for (const ServerValues& v : rows) {
          insert.Reset();
          insert.Bind(1, v.server).Bind(2, v.port).Bind(3, v.stratum).Bind(4, v.country).Run();
          // Only the first insert's ID is kept here; the last one is read after the loop.
          if (first) ids.first = c.LastInsertRowId();
          first = false;
        }
        ids.second = c.LastInsertRowId();
      },
      true);
  return ids;
}

void DeleteServerRanges(store::TSdrDataBase& db, ServerTable table,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  // With nothing to delete, the connection is not opened.
  if (ranges.empty()) return;
  db.WithConnection(
      [&](Connection& c) {
        // BETWEEN includes both ends: the range {5, 7} deletes IDs 5, 6 and 7, and a range whose
        // first is above its last deletes nothing.
        Statement remove = c.Prepare(std::string("DELETE FROM ") + TableName(table) +
                                     " WHERE ID BETWEEN ?1 AND ?2");
        for (const auto& [first, last] : ranges) {
          remove.Reset();
          remove.Bind(1, first).Bind(2, last).Run();
        }
      },
      true);
}

std::int64_t ReplaceServer(store::TSdrDataBase& db, ServerTable table, std::int64_t id,
                           const ServerValues& values) {
  CheckValues(table, values);
  std::int64_t result = id;
  db.WithConnection(
      [&](Connection& c) {
        Statement update =
            c.Prepare(std::string("UPDATE ") + TableName(table) +
                      " SET SERVER = ?1, PORT = ?2, STRATUM = ?3, COUNTRY = ?4 WHERE ID = ?5");
        update.Bind(1, values.server)
            .Bind(2, values.port)
            .Bind(3, values.stratum)
            .Bind(4, values.country)
            .Bind(5, id)
            .Run();
        // No changed row means the ID is gone, so the values are inserted as a new row and that
        // row's new ID is returned instead of `id`.
        result = c.Changes() > 0 ? id : Insert(c, table, values);
      },
      true);
  return result;
}

std::optional<ServerRecord> ReadServer(store::TSdrDataBase& db, ServerTable table,
                                       std::int64_t id) {
  std::optional<ServerRecord> record;
  const bool ntp = table == ServerTable::Ntp;
  db.WithConnection([&](Connection& c) {
    record.reset();
    // Catalogue tables have no IDX column; selecting NULL in its place keeps the column positions
    // that the ServerRecord built below expects, and idx stays without value.
    Statement query =
        c.Prepare(std::string("SELECT ID, SERVER, ") + (ntp ? "IDX" : "NULL") +
                  ", PORT, STRATUM, COUNTRY FROM " + TableName(table) + " WHERE ID = ?1");
    query.Bind(1, id);
    if (!query.Step()) return;
    record = ServerRecord{query.Int64(0),       query.TextOrNull(1),  query.Int64OrNull(2),
                          query.Int64OrNull(3), query.Int64OrNull(4), query.TextOrNull(5)};
  });
  return record;
}

void DeleteServer(store::TSdrDataBase& db, ServerTable table, std::int64_t id) {
  db.WithConnection(
      [&](Connection& c) {
        // Deleting an ID that is not there changes no row and is not an SQL error.
        c.Prepare(std::string("DELETE FROM ") + TableName(table) + " WHERE ID = ?1")
            .Bind(1, id)
            .Run();
      },
      true);
}

void DeleteAllServers(store::TSdrDataBase& db, ServerTable table) {
  // With no WHERE clause every row of the table is deleted, within one write call.
  db.WithConnection([&](Connection& c) { c.Exec(std::string("DELETE FROM ") + TableName(table)); },
                    true);
}

}  // namespace sdr::config
