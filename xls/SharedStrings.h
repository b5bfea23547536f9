#pragma once
// The workbook's shared string table: every text cell refers to one entry by index, so a
// text used in many cells is stored once. Written as SST with as many CONTINUE records as
// the table needs, followed by EXTSST, the index Excel uses to find entries quickly.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xls/BiffRecordWriter.h"

namespace sdr::xls {

class SharedStrings {
 public:
  // Index of `utf8` in the table, adding it when new; counts one more cell using it.
  std::uint32_t add(std::string_view utf8);

  std::uint32_t uniqueCount() const { return static_cast<std::uint32_t>(order_.size()); }
  std::uint32_t referenceCount() const { return references_; }

  // SST, CONTINUE..., EXTSST.
  void write(BiffRecordWriter& out) const;

 private:
  std::unordered_map<std::string, std::uint32_t> indexOf_;
  std::vector<const std::string*> order_;  // keys of indexOf_ in index order (nodes are stable)
  std::uint32_t references_ = 0;
};

}  // namespace sdr::xls
