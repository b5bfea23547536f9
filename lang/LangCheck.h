#pragma once
// Compile-time shape check of a string table, so that a table with a missing, empty or
// misplaced text does not build.

#include <cstddef>
#include <string_view>

#include "lang/LangUnit.h"

namespace sdr::lang::detail {

constexpr int CountOf(std::string_view text, std::string_view part) {
  int count = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + part.size())) {
    ++count;
  }
  return count;
}

// Index of the first text that breaks the rules of the tables, or -1 when all are sound:
// every text non-empty; a line break only in kTextWithLineBreak (exactly one); a '%' only in
// kTextWithVersion, as its one "%s".
constexpr int FirstFaultyText(const TextTable& table) {
  for (int i = 0; i < kTextCount; ++i) {
    const std::string_view text = table[static_cast<std::size_t>(i)];
    if (text.empty() || CountOf(text, "\r") != 0) return i;
    if (CountOf(text, "\n") != (i == kTextWithLineBreak ? 1 : 0)) return i;
    const int percents = CountOf(text, "%");
    if (i == kTextWithVersion ? (percents != 1 || CountOf(text, "%s") != 1) : percents != 0) {
      return i;
    }
  }
  return -1;
}

}  // namespace sdr::lang::detail
