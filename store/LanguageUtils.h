#pragma once
// The system country: the English country name that belongs to the system's
// default language identifier. The system locale is LANG in
// <root>/etc/default/locale, else the LANG environment variable; it is mapped
// from its POSIX name (de_CH.UTF-8) to the language identifier (2055).

#include <cstdint>
#include <string>
#include <string_view>

namespace sdr::store {

// Sets country to the name of the system's language identifier; leaves it
// unchanged when the locale or its identifier is unknown.
void SystemCountryName(std::string& country);

// "de_CH.UTF-8" -> 2055; 0 when unknown.
std::uint16_t LanguageIdFromLocale(std::string_view posixLocale);

// The country of a language identifier; empty when it is not in the table.
std::string_view CountryOfLanguageId(std::uint16_t languageId);

// The system locale name as configured (see above); empty when none.
std::string SystemLocaleName();

}  // namespace sdr::store
