/*
 * Edits the ordered NtpServer table: finding a row by server name, inserting a row at a chosen
 * place, moving a row one step, and deleting a row. The order is IDX, then ID. Insertion and moves
 * read that order through ListOrder and rewrite IDX from it, so rows with equal or missing IDX
 * still get a definite place. All work runs through TSdrDataBase::WithConnection, and the calls
 * that write pass true.
 */
#include "store/NtpServerList.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "store/ServerEntry.h"
#include "store/SettingsCodec.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::store {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// The list in its order as (ID, IDX), a NULL IDX counting as 0 as the grid shows it.
std::vector<std::pair<std::int64_t, std::int64_t>> ListOrder(Connection& c) {
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  // SQLite sorts NULL before any number in ascending order, so a row with a NULL IDX comes first
  // although it is reported as 0.
  Statement list = c.Prepare("SELECT ID, IFNULL(IDX, 0) FROM NtpServer ORDER BY IDX, ID");
  while (list.Step()) rows.emplace_back(list.Int64(0), list.Int64(1));
  return rows;
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<std::int64_t> FindNtpServerRow(TSdrDataBase& db, const std::string& server) {
  std::optional<std::int64_t> found;
  db.WithConnection([&](Connection& c) {
    found.reset();
    Statement query = c.Prepare("SELECT ID, SERVER FROM NtpServer ORDER BY IDX, ID");
    while (query.Step()) {
      // Rows with a NULL SERVER are skipped; among several matching names, the first in list order
      // is returned.
      if (!query.IsNull(1) && EqualIgnoringAsciiCase(query.Text(1), server)) {
        found = query.Int64(0);
        return;
      }
    }
  });
  return found;
}

std::int64_t InsertNtpServerRow(TSdrDataBase& db, std::optional<std::int64_t> aboveId,
                                const std::string& server, int port) {
  // Stratum is not known here (the list keeps 0 until a synchronization); the rest is
  // checked as every way into a list checks it.
  if (const auto refusal = CheckServerEntry(server, port, kMinStratum, "")) {
    throw StoreError("\"" + server + "\": " + RefusalText(*refusal));
  }
  std::int64_t id = 0;
  db.WithConnection(
      [&](Connection& c) {
        const auto rows = ListOrder(c);
        // An empty aboveId, or an ID not in the list, matches nothing; the row is then appended
        // after the highest IDX, or at 0 in an empty list.
        const auto above = std::find_if(rows.begin(), rows.end(),
                                        [&](const auto& r) { return r.first == aboveId; });
        std::int64_t idx = 0;
        // The new row takes the target's position, and the target and every row after it in list
        // order are renumbered from one higher. Example: with IDX A 0, B 1, C 1, D 3, inserting
        // above B gives the new row 1, and B, C, D get 2, 3, 4.
        if (above != rows.end()) {
          idx = above->second;
          Statement renumber = c.Prepare("UPDATE NtpServer SET IDX = ?1 WHERE ID = ?2");
          std::int64_t next = idx;
          for (auto it = above; it != rows.end(); ++it) {
            renumber.Reset();
            renumber.Bind(1, ++next).Bind(2, it->first).Run();
          }
        } else if (!rows.empty()) {
          idx = std::max_element(rows.begin(), rows.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; })
                    ->second +
                1;
        }
        c.Prepare(
             "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, 0, "
             "'')")
            .Bind(1, server)
            .Bind(2, idx)
            .Bind(3, port)
            .Run();
        id = c.LastInsertRowId();
      },
      true);
  return id;
}

bool MoveNtpServerRow(TSdrDataBase& db, std::int64_t id, bool up) {
  bool moved = false;
  db.WithConnection(
      [&](Connection& c) {
        moved = false;
        const auto rows = ListOrder(c);
        const auto it =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == id; });
        if (it == rows.end()) return;
        if (up ? it == rows.begin() : std::next(it) == rows.end()) return;
        // Positions are written anew in list order: two rows with the same position (as
        // older files or other writers leave them) would swap to no change at all.
        const std::size_t at = static_cast<std::size_t>(it - rows.begin());
        const std::size_t to = up ? at - 1 : at + 1;
        Statement write = c.Prepare("UPDATE NtpServer SET IDX = ?1 WHERE ID = ?2");
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // Writes positions 0, 1, 2, ... in list order with the two rows swapped, skipping rows
          // already in place. Example: with IDX A 0, B 0, C 5, moving C up writes C 1 and B 2 and
          // leaves A.
          const std::size_t from = i == at ? to : i == to ? at : i;
          const auto position = static_cast<std::int64_t>(i);
          if (rows[from].second == position && from == i) continue;
          write.Reset();
          write.Bind(1, position).Bind(2, rows[from].first).Run();
        }
        moved = true;
      },
      true);
  return moved;
}

// The gap left in IDX does no harm, because inserts and moves work from list order; an unknown ID
// deletes nothing.
void RemoveNtpServerRow(TSdrDataBase& db, std::int64_t id) {
  db.WithConnection(
      [&](Connection& c) { c.Prepare("DELETE FROM NtpServer WHERE ID = ?1").Bind(1, id).Run(); },
      true);
}

}  // namespace sdr::store
