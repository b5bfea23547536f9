#pragma once
// The rows of a damaged file that the engine cannot reach (the list of tables is lost,
// or a table's root or inner page is damaged), found page by page and stored into the
// tables of the rebuilt file. Which table a b-tree belongs to is told by the list of
// tables where it can still be read, else by the shape of its rows.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace sdr::store::sqlite {
class Connection;
}

namespace sdr::store::salvage {

struct Found {
  std::int64_t stored = 0;
  std::int64_t unusable = 0;  // cells that did not parse or rows a table refused
};

// `to` is the rebuilt file with every table created, in a write transaction. `copied`
// maps the root page of each table the engine could copy to its name (empty when the list
// of tables was lost): those trees are not read again. A table of the administrator
// (settings, server lists) takes one tree, and only when the engine gave it no row; a log
// takes every tree of its shape, rows it already has (by ID) are left alone. Rows of the
// common list are not taken: it is loaded again from the bundled list.
Found SalvageRows(const std::filesystem::path& damaged, sqlite::Connection& to,
                  const std::map<std::uint32_t, std::string>& copied);

}  // namespace sdr::store::salvage
