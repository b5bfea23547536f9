/*
 * Checks the mapping from locale names to numeric language identifiers and from identifiers to
 * country names. It also checks SystemCountryName, which prefers the system locale file over LANG.
 * The fixture saves LANG and, after each test, restores it or removes it, because the tests change
 * it for the whole process.
 */
#include "store/LanguageUtils.h"

#include <cstdlib>
#include <optional>

#include "StoreTestSupport.h"

namespace sdr::store::test {
namespace {

class LanguageTest : public StoreTest {
 protected:
  LanguageTest() {
    if (const char* lang = std::getenv("LANG")) savedLang_ = lang;
  }
  ~LanguageTest() override {
    if (savedLang_) {
      setenv("LANG", savedLang_->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
  }
  std::optional<std::string> savedLang_;
};

TEST_F(LanguageTest, LocalesMapToTheirLanguageIdentifiers) {
  // The codeset is ignored and case does not matter: DE_de gives de_DE's 1031. The @latin and
  // @cyrillic modifiers change the identifier, while @euro keeps de_AT's 3079. A language without
  // a country, C, POSIX and unknown pairs all give 0.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"de_DE.UTF-8", 1031},
      {"de_CH.UTF-8", 2055},
      {"de_CH", 2055},
      {"fr_CH.utf8", 4108},
      {"en_US.UTF-8", 1033},
      {"en_GB.UTF-8", 2057},
      {"ja_JP.eucJP", 1041},
      {"lt_LT.UTF-8", 1063},
      {"sr_RS@latin", 2074},
      {"sr_RS.UTF-8", 3098},
      {"uz_UZ.UTF-8@cyrillic", 2115},
      {"de_AT.UTF-8@euro", 3079},
      {"DE_de.UTF-8", 1031},
      {"C.UTF-8", 0},
      {"POSIX", 0},
      {"", 0},
      {"de", 0},
      {"xx_YY.UTF-8", 0},
  };
  for (const auto& [locale, id] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(LanguageIdFromLocale(locale), id);
  }
}

TEST_F(LanguageTest, CountryTableKeepsItsNamesExactly) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {1031, "Germany"},
      {2055, "Switzerland"},
      {1063, "Lithuanian"},
      {2110, "Brunei Darassalam"},
      {4, "China"},
      {31748, "Taiwan"},
      {1078, "South Africa"},
      {1130, "Nigeria"},
      {14337, "U.A.E."},
      {2052, ""},
      {0, ""},
  };
  for (const auto& [id, country] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CountryOfLanguageId(id), country);
  }
}

TEST_F(LanguageTest, SystemCountryComesFromTheSystemLocaleFileElseLang) {
  setenv("LANG", "fr_FR.UTF-8", 1);
  std::string country;
  SystemCountryName(country);
  EXPECT_EQ(country, "France") << "no locale file: LANG";

  SetSystemLocale("de_CH.UTF-8");
  SystemCountryName(country);
  EXPECT_EQ(country, "Switzerland") << "the system's file wins over the user's LANG";

  SetSystemLocale("de_DE.UTF-8");
  SystemCountryName(country);
  EXPECT_EQ(country, "Germany");

  SetSystemLocale("zh_CN.UTF-8");  // 2052 is not in the table
  // A locale whose identifier has no country leaves the argument as it was, which the text "kept"
  // shows.
  country = "kept";
  SystemCountryName(country);
  EXPECT_EQ(country, "kept");

  SetSystemLocale("C.UTF-8");
  // The string is cleared first, so the empty result holds whether C.UTF-8 clears it or leaves it
  // alone.
  country.clear();
  SystemCountryName(country);
  EXPECT_EQ(country, "");
}

}  // namespace
}  // namespace sdr::store::test
