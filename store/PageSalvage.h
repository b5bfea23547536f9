#pragma once
// Reads the rows of a database file page by page, without the engine: the table b-tree
// pages that are intact give their rows even when the first page (the header and the
// list of tables) is garbage. The file is read as it is; the pages of its WAL beside it
// ("<file>-wal"), up to its last commit, take the place of the file's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sdr::store::salvage {

// A value as the record stores it (a blob comes as its bytes in a string: the tables of
// this system hold none).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Row {
  std::int64_t rowid = 0;
  std::vector<Value> values;
};

// One table b-tree as the pages show it: a root that no other page points to and the leaf
// pages under it. A tree whose root was damaged falls apart into the subtrees below it.
struct Tree {
  std::uint32_t root = 0;
  std::vector<std::uint32_t> leaves;
};

class PageFile {
 public:
  // Throws StoreError when the file cannot be read at all.
  explicit PageFile(const std::filesystem::path& file);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // From the header, or found from the pages themselves when the header is garbage.
  std::uint32_t PageSize() const { return pageSize_; }
  std::uint32_t PageCount() const { return pageCount_; }

  // Every table b-tree found, largest first.
  std::vector<Tree> Trees();
  // The rows of the tree's leaves in page order; stops when `take` returns false. Cells
  // that do not parse (or whose overflow chain is broken) are counted in `unreadable`.
  void Rows(const Tree& tree, const std::function<bool(Row&&)>& take, std::int64_t& unreadable);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t pageSize_ = 0;
  std::uint32_t pageCount_ = 0;
};

}  // namespace sdr::store::salvage
