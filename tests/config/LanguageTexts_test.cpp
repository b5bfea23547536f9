// Texts the window formats itself follow the chosen language, not the system's locale
// (the tests run in an English one): the common list's date in the nine languages.

#include "ConfigFixture.h"
#include "config/ServerListPages.h"

namespace sdr::config::test {
namespace {

TEST(LanguageTexts, TheCommonListsDateInEveryLanguage) {
  struct Case {
    int language;
    const char* date;
  };
  // Sunday, 13 December 2026, 00:00 UTC.
  constexpr std::int64_t kSunday = 1797120000;
  const Case cases[] = {
      {lang::kLangEnglish, "Sunday, 13 December 2026"},
      {lang::kLangGerman, "Sonntag, 13. Dezember 2026"},
      {lang::kLangSpanish, "domingo, 13 de diciembre de 2026"},
      {lang::kLangFrench, "dimanche 13 décembre 2026"},
      {lang::kLangItalian, "domenica 13 dicembre 2026"},
      {lang::kLangRussian, "воскресенье, 13 декабря 2026 г."},
      {lang::kLangJapanese, "2026年12月13日日曜日"},
      {lang::kLangChinese, "2026年12月13日星期日"},
      {lang::kLangKorean, "2026년 12월 13일 일요일"},
  };
  const int before = lang::CurrentLanguage();
  for (const Case& c : cases) {
    lang::SelectLanguage(c.language);
    EXPECT_EQ(TCommonListPage::UpdatedText(kSunday).toStdString(), c.date) << c.language;
  }
  lang::SelectLanguage(before == 0 ? lang::kLangEnglish : before);
}

}  // namespace
}  // namespace sdr::config::test
