// Rows read page by page from a file whose first page is garbage: the page size is found
// from the pages, and the WAL's committed pages take the place of the file's own.
#include "store/PageSalvage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/Sqlite.h"
#include "support/TempRoot.h"

namespace sdr::store::test {
namespace {

struct SalvageCase {
  const char* name;
  int pageSize;
  bool inWal;  // the rows are committed to the WAL only, never checkpointed
};

class PageSalvage : public ::testing::TestWithParam<SalvageCase> {
 protected:
  sdr::test::TempRoot root_;
};

TEST_P(PageSalvage, EveryRowOfAnIntactTreeIsFound) {
  const SalvageCase& c = GetParam();
  constexpr int kRows = 4000;
  const std::filesystem::path live = root_.path() / "live.db";
  const std::filesystem::path damaged = root_.path() / "damaged.db";
  {
    sqlite::Connection db(live, false);
    db.Exec("PRAGMA page_size=" + std::to_string(c.pageSize));
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("CREATE TABLE Items (ID INTEGER PRIMARY KEY, NAME TEXT, SIZE REAL)");
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (c.inWal) db.Exec("PRAGMA wal_autocheckpoint=0");
    db.Exec("BEGIN");
    auto insert = db.Prepare("INSERT INTO Items (NAME, SIZE) VALUES (?1, ?2)");
    for (int i = 0; i < kRows; ++i) {
      insert
          .Bind(1, "item " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x'))
          .Bind(2, i + 0.5)
          .Run();
    }
    db.Exec("COMMIT");
    if (!c.inWal) db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The files as a crash would leave them: copied while the connection holds them.
    std::filesystem::copy_file(live, damaged);
    if (c.inWal) std::filesystem::copy_file(live.string() + "-wal", damaged.string() + "-wal");
  }
  {
    std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(static_cast<std::size_t>(c.pageSize), '\x6b');
    bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  salvage::PageFile file(damaged);
  EXPECT_EQ(file.PageSize(), static_cast<std::uint32_t>(c.pageSize));
  const std::vector<salvage::Tree> trees = file.Trees();
  ASSERT_FALSE(trees.empty());
  std::int64_t rows = 0;
  std::int64_t unreadable = 0;
  bool sound = true;
  file.Rows(
      trees[0],
      [&](salvage::Row&& row) {
        ++rows;
        const auto i = row.rowid - 1;
        sound = sound && row.values.size() == 3 && row.values[0].index() == 0 &&
                std::get<std::string>(row.values[1]).starts_with("item " + std::to_string(i)) &&
                std::get<double>(row.values[2]) == static_cast<double>(i) + 0.5;
        return true;
      },
      unreadable);
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(unreadable, 0);
  EXPECT_TRUE(sound);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageSalvage,
                         ::testing::Values(SalvageCase{"DefaultPages", 4096, false},
                                           SalvageCase{"LargePagesFoundWithoutHeader", 16384,
                                                       false},
                                           SalvageCase{"RowsOnlyInTheWal", 4096, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace sdr::store::test
