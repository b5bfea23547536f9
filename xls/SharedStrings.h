#pragma once
// The workbook's shared string table: every text cell refers to one entry by index, so a
// text used in many cells is stored once. Written as SST with as many CONTINUE records as
// the table needs, followed by EXTSST, the index Excel uses to find entries quickly.
//
// A log export adds hundreds of thousands of distinct texts, so the entries' bytes live
// one after another in a single buffer and an open-addressing index finds them: no
// allocation per text, and little memory beyond the texts themselves.

#include <cstdint>
#include <string_view>
#include <vector>

#include "xls/BiffRecordWriter.h"

namespace sdr::xls {

class SharedStrings {
 public:
  // Index of `utf8` in the table, adding it when new; counts one more cell using it.
  std::uint32_t add(std::string_view utf8);

  std::uint32_t uniqueCount() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::uint32_t referenceCount() const { return references_; }

  // SST, CONTINUE..., EXTSST.
  void write(BiffRecordWriter& out) const;

 private:
  struct Entry {
    std::uint64_t offset;  // of the UTF-8 bytes in bytes_
    std::uint64_t size;
  };
  // An index slot: the text's hash above its entry index + 1; 0 when free.
  static std::uint64_t Slot(std::uint32_t hash, std::uint32_t index) {
    return (std::uint64_t{hash} << 32) | (std::uint64_t{index} + 1);
  }

  std::string_view textOf(const Entry& entry) const {
    return {bytes_.data() + entry.offset, entry.size};
  }
  void grow();

  std::vector<char> bytes_;           // every entry's UTF-8, in index order
  std::vector<Entry> entries_;        // in index order
  std::vector<std::uint64_t> slots_;  // size a power of two, at most half used
  std::uint32_t references_ = 0;
};

}  // namespace sdr::xls
