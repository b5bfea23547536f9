/*
 * Maps language numbers 1 to 9 to their constant text tables and native names, and derives a
 * default number from a POSIX locale name through a Windows-style primary language identifier.
 * SelectLanguage copies the chosen table into one function-local State, which LangStrings,
 * LangText and LangTextWith then read; before the first selection its texts are empty and its
 * number is 0. A locale name passes through PrimaryLanguageOfLocale, then LanguageFromLanguageId,
 * with English wherever no table matches.
 */
#include "lang/LangUnit.h"

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace sdr::lang {
namespace {

struct Language {
  int primaryId;  // Windows primary language identifier that selects it by default
  std::string_view name;
  const TextTable* table;
};

// Language number n is entry n - 1.
constexpr std::array<Language, kLanguageCount> kLanguages = {{
    {0x09, "English", &LangEn},
    {0x07, "Deutsch", &LangDe},
    {0x0A, "Español", &LangEs},
    {0x0C, "Français", &LangFr},
    {0x10, "Italiano", &LangIt},
    {0x19, "Русский", &LangRu},
    {0x11, "日本語", &LangJa},
    {0x04, "中文 (簡體)", &LangZh},
    {0x12, "한국어", &LangKo},
}};

// ISO 639 codes of the locale names for the languages that have a table.
struct LocaleLanguage {
  std::string_view code;
  int primaryId;
};
// Both arrays list the same nine primary identifiers, so every code found here maps back to a
// table. Codes are compared with an already lowercased language part and must stay lowercase.
constexpr std::array<LocaleLanguage, kLanguageCount> kLocaleLanguages = {{
    {"en", 0x09},
    {"de", 0x07},
    {"es", 0x0A},
    {"fr", 0x0C},
    {"it", 0x10},
    {"ru", 0x19},
    {"ja", 0x11},
    {"zh", 0x04},
    {"ko", 0x12},
}};

// Example: number 3 gives entry 2, Español; 0 and 10 throw.
const Language& LanguageAt(int number) {
  if (number < 1 || number > kLanguageCount) {
    throw std::out_of_range("language number " + std::to_string(number) + " is outside 1 to 9");
  }
  return kLanguages[static_cast<std::size_t>(number - 1)];
}

struct State {
  int current = 0;
  std::array<std::string, kTextCount> texts;
};

State& ActiveState() {
  // A function-local static is built on first use, independent of the start-up order of other
  // statics.
  static State state;
  return state;
}

// Only ASCII letters change, so the result never depends on the C library's current locale.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

const TextTable& LanguageTable(int number) {
  return *LanguageAt(number).table;
}

std::string_view LanguageName(int number) {
  return LanguageAt(number).name;
}

int PrimaryLanguageOfLocale(std::string_view localeName) {
  // language[_territory][.codeset][@modifier]; "C" and "POSIX" have no language.
  const std::size_t end = localeName.find_first_of("_.@");
  const std::string_view language = localeName.substr(0, end);
  std::string code;
  for (char c : language) code += AsciiLower(c);
  for (const LocaleLanguage& entry : kLocaleLanguages) {
    if (entry.code == code) return entry.primaryId;
  }
  return 0;
}

int LanguageFromLanguageId(int languageId) {
  // Example: 0x0407 keeps 0x07 and gives 2, German; 0 from an unknown locale falls through to
  // English.
  const int primary = languageId & 0xFF;
  for (int number = 1; number <= kLanguageCount; ++number) {
    if (kLanguages[static_cast<std::size_t>(number - 1)].primaryId == primary) return number;
  }
  return kLangEnglish;
}

int LanguageFromLocale(std::string_view localeName) {
  return LanguageFromLanguageId(PrimaryLanguageOfLocale(localeName));
}

int DefaultLanguage() {
  // The order in which the C library picks the locale of messages; an empty variable counts
  // as unset.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first set variable decides even for a language without a table: LC_ALL=C gives English
    // and LANG is never read.
    if (value != nullptr && *value != '\0') return LanguageFromLocale(value);
  }
  return kLangEnglish;
}

void SelectLanguage(int number) {
  // DefaultLanguage always returns 1 to 9, so after this call the current number is never 0.
  if (number < 1 || number > kLanguageCount) number = DefaultLanguage();
  const TextTable& table = LanguageTable(number);
  State& state = ActiveState();
  for (std::size_t i = 0; i < table.size(); ++i) state.texts[i] = std::string(table[i]);
  state.current = number;
}

int CurrentLanguage() {
  return ActiveState().current;
}

const std::array<std::string, kTextCount>& LangStrings() {
  return ActiveState().texts;
}

const std::string& LangText(int index) {
  if (index < 0 || index >= kTextCount) {
    throw std::out_of_range("text index " + std::to_string(index) + " is outside 0 to 130");
  }
  return ActiveState().texts[static_cast<std::size_t>(index)];
}

// Only the first "%s" is replaced; a text without one comes back unchanged and value is dropped.
std::string LangTextWith(int index, std::string_view value) {
  std::string text = LangText(index);
  const std::size_t pos = text.find("%s");
  if (pos != std::string::npos) text.replace(pos, 2, value);
  return text;
}

}  // namespace sdr::lang
