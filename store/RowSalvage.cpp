#include "store/RowSalvage.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "store/CommonList.h"
#include "store/PageSalvage.h"
#include "store/Schema.h"
#include "store/Sqlite.h"

namespace sdr::store::salvage {
namespace {

// The kinds of a value, as bits, so that a column can allow several.
enum Kind : unsigned { N = 1, I = 2, R = 4, T = 8 };
constexpr unsigned kNumber = I | R;

unsigned KindOf(const Value& value) {
  switch (value.index()) {
    case 0:
      return N;
    case 1:
      return I;
    case 2:
      return R;
    default:
      return T;
  }
}

// What the rows of each table look like on disk. An INTEGER PRIMARY KEY is stored as
// NULL (the rowid holds it); REAL columns hold whole numbers as integers.
struct Shape {
  std::string_view table;
  std::vector<unsigned> columns;
  std::size_t fewest;  // rows written before a column was added have fewer values
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"Config", {T, T | N}, 2},
      {"EventLog", {N, kNumber, T | N}, 3},
      {"TimeLog", {N, kNumber, T | N, kNumber | N, kNumber | N, I | N, T | N}, 6},
      {"ServerLog", {N, kNumber, T | N, I | N, I | N, T | N, kNumber | N}, 7},
      // CommonServer or PrivateServer: told apart by the bundled list.
      {"Server", {N, T | N, I | N, I | N, T | N}, 5},
      {"NtpServer", {N, T | N, I | N, I | N, I | N, T | N}, 6},
      {"sqlite_master", {T, T, T, I, T | N}, 5},
      {"sqlite_sequence", {T, I}, 2},
  };
  return shapes;
}

bool Fits(const Shape& shape, const Row& row) {
  if (row.values.size() < shape.fewest || row.values.size() > shape.columns.size()) return false;
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if ((KindOf(row.values[i]) & shape.columns[i]) == 0) return false;
  }
  return true;
}

constexpr std::size_t kSample = 64;

std::vector<Row> Sample(PageFile& file, const Tree& tree) {
  std::vector<Row> rows;
  std::int64_t ignored = 0;
  file.Rows(
      tree,
      [&](Row&& row) {
        rows.push_back(std::move(row));
        return rows.size() < kSample;
      },
      ignored);
  return rows;
}

// The table whose shape most of the sampled rows have; empty when none fits half.
std::string_view Classify(const std::vector<Row>& sample) {
  std::string_view best;
  std::size_t bestCount = 0;
  for (const Shape& shape : Shapes()) {
    const auto count = static_cast<std::size_t>(std::count_if(
        sample.begin(), sample.end(), [&](const Row& row) { return Fits(shape, row); }));
    if (count > bestCount) {
      best = shape.table;
      bestCount = count;
    }
  }
  return bestCount > 0 && 2 * bestCount >= sample.size() ? best : std::string_view();
}

std::set<std::string> BundledServerNames() {
  std::set<std::string> names;
  std::ifstream in(BundledCommonListFile(), std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  const CommonListResult list = ParseCommonList(document);
  for (const CommonListEntry& entry : list.list.servers) names.insert(entry.name);
  return names;
}

// A tree of servers is the common list when most of its servers are in the bundled one.
bool IsCommonList(const std::vector<Row>& sample, const std::set<std::string>& bundled) {
  std::size_t common = 0;
  for (const Row& row : sample) {
    if (row.values.size() > 1 && row.values[1].index() == 3 &&
        bundled.contains(std::get<std::string>(row.values[1]))) {
      ++common;
    }
  }
  return !sample.empty() && 2 * common > sample.size();
}

bool IsAdministratorTable(std::string_view table) {
  return table == "Config" || table == "NtpServer" || table == "PrivateServer";
}

std::int64_t RowsOf(sqlite::Connection& to, std::string_view table) {
  sqlite::Statement count = to.Prepare("SELECT count(*) FROM " + std::string(table));
  count.Step();
  return count.Int64(0);
}

std::size_t FieldCount(std::string_view fields) {
  return static_cast<std::size_t>(std::count(fields.begin(), fields.end(), ',')) + 1;
}

void Store(PageFile& file, const Tree& tree, std::string_view table, sqlite::Connection& to,
           Found& found) {
  const schema::Table* definition = schema::FindTable(table);
  if (definition == nullptr) return;
  const std::size_t fields = FieldCount(definition->fields);
  const bool config = table == "Config";
  std::string sql;
  if (config) {
    // Config has no ID: a name the rebuilt file already has keeps its value.
    sql =
        "INSERT INTO Config (CONFIGNAME, CONFIGVALUE) SELECT ?1, ?2 "
        "WHERE NOT EXISTS (SELECT 1 FROM Config WHERE CONFIGNAME = ?1)";
  } else {
    sql = "INSERT OR IGNORE INTO " + std::string(table) + " (" + std::string(definition->fields) +
          ") VALUES (?1";
    for (std::size_t i = 2; i <= fields; ++i) sql += ", ?" + std::to_string(i);
    sql += ")";
  }
  sqlite::Statement insert = to.Prepare(sql);
  file.Rows(
      tree,
      [&](Row&& row) {
        for (std::size_t i = 0; i < fields; ++i) {
          const int index = static_cast<int>(i + 1);
          if (i == 0 && !config) {
            insert.Bind(index, row.rowid);  // the ID is the rowid
            continue;
          }
          if (i >= row.values.size()) {
            insert.BindNull(index);
            continue;
          }
          const Value& value = row.values[i];
          switch (value.index()) {
            case 1:
              insert.Bind(index, std::get<std::int64_t>(value));
              break;
            case 2:
              insert.Bind(index, std::get<double>(value));
              break;
            case 3:
              insert.Bind(index, std::string_view(std::get<std::string>(value)));
              break;
            default:
              insert.BindNull(index);
          }
        }
        try {
          insert.Run();
          if (to.Changes() > 0) ++found.stored;
        } catch (const sqlite::EngineError&) {
          insert.Reset();  // garbage that breaks a constraint stays behind
          ++found.unusable;
        }
        return true;
      },
      found.unusable);
}

}  // namespace

Found SalvageRows(const std::filesystem::path& damaged, sqlite::Connection& to,
                  const std::map<std::uint32_t, std::string>& copied) {
  Found found;
  PageFile file(damaged);
  struct Candidate {
    Tree tree;
    std::string table;
    bool named = false;  // by the list of tables
  };
  std::vector<Candidate> candidates;
  std::map<std::uint32_t, std::string> named;
  for (Tree& tree : file.Trees()) {
    if (copied.contains(tree.root)) continue;
    const std::vector<Row> sample = Sample(file, tree);
    const std::string_view table = Classify(sample);
    if (table == "sqlite_master") {
      // Pages of the list of tables outside the first: they name the roots.
      std::int64_t ignored = 0;
      file.Rows(
          tree,
          [&](Row&& row) {
            const Shape& list = Shapes()[6];
            if (Fits(list, row) && std::get<std::string>(row.values[0]) == "table") {
              named[static_cast<std::uint32_t>(std::get<std::int64_t>(row.values[3]))] =
                  std::get<std::string>(row.values[1]);
            }
            return true;
          },
          ignored);
      continue;
    }
    if (table.empty() || table == "sqlite_sequence") continue;
    candidates.push_back({std::move(tree), std::string(table), false});
  }
  std::optional<std::set<std::string>> bundled;
  for (Candidate& candidate : candidates) {
    if (const auto name = named.find(candidate.tree.root); name != named.end()) {
      candidate.table = name->second;
      candidate.named = true;
    } else if (candidate.table == "Server") {
      if (!bundled) bundled = BundledServerNames();
      candidate.table =
          IsCommonList(Sample(file, candidate.tree), *bundled) ? "CommonServer" : "PrivateServer";
    }
  }
  // Named trees first, then the largest: an administrator's table takes only its first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.named && !b.named; });
  std::set<std::string> taken;
  for (const Candidate& candidate : candidates) {
    const std::string& table = candidate.table;
    if (table == "CommonServer" || schema::FindTable(table) == nullptr) continue;
    if (IsAdministratorTable(table)) {
      if (taken.contains(table) || RowsOf(to, table) > 0) continue;
      taken.insert(table);
    }
    Store(file, candidate.tree, table, to, found);
  }
  return found;
}

}  // namespace sdr::store::salvage
