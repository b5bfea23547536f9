/*
 * Maps the program's language numbers to a locale with a fixed country, so dates and numbers
 * follow the chosen language. Any number not listed, English included, gets British English.
 */
#include "gui/LanguageLocale.h"

#include "lang/LangUnit.h"

namespace sdr::gui {

QLocale LanguageLocale(int number) {
  switch (number) {
    case lang::kLangGerman:
      return QLocale(QLocale::German, QLocale::Germany);
    case lang::kLangSpanish:
      return QLocale(QLocale::Spanish, QLocale::Spain);
    case lang::kLangFrench:
      return QLocale(QLocale::French, QLocale::France);
    case lang::kLangItalian:
      return QLocale(QLocale::Italian, QLocale::Italy);
    case lang::kLangRussian:
      return QLocale(QLocale::Russian, QLocale::Russia);
    case lang::kLangJapanese:
      return QLocale(QLocale::Japanese, QLocale::Japan);
    case lang::kLangChinese:
      return QLocale(QLocale::Chinese, QLocale::China);
    case lang::kLangKorean:
      return QLocale(QLocale::Korean, QLocale::SouthKorea);
    default:
      break;
  }
  return QLocale(QLocale::English, QLocale::UnitedKingdom);
}

QLocale CurrentLanguageLocale() {
  const int current = lang::CurrentLanguage();
  // A current language of 0 is taken as English before the lookup, so it also ends in British
  // English.
  return LanguageLocale(current == 0 ? lang::kLangEnglish : current);
}

}  // namespace sdr::gui
