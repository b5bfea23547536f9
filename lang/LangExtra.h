#pragma once
// Texts this system needs beyond the 131 of the tables, in the nine languages. The tables
// keep their fixed numbering (both programs and their tests address texts by index), so a
// text that only the Linux build says lives here, addressed by name instead of number.

#include <string_view>

namespace sdr::lang {

enum class ExtraText {
  // The time-service page: switching systemd-timesyncd on stops the Sundrel Service.
  TimeServiceConflict,
  // The firewall boxes when neither firewall program is active.
  FirewallInactive,
};
inline constexpr int kExtraTextCount = 2;

// The text in language `number` (1 to 9); std::out_of_range for any other number.
std::string_view ExtraTextOf(int number, ExtraText text);

// The text in the current language (English before the first SelectLanguage).
std::string_view LangExtraText(ExtraText text);

}  // namespace sdr::lang
