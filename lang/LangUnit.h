#pragma once
// User-interface language of the two GUI programs: nine constant tables of 131 texts, one
// active copy (LangStrings) and the choice of the language.
//
// A language is identified by its number 1 to 9 (the number both programs store):
//   1 English, 2 German, 3 Spanish, 4 French, 5 Italian, 6 Russian, 7 Japanese,
//   8 Chinese (simplified), 9 Korean.
// A text is addressed only by its index 0 to 130; an index means the same text in every
// language. All texts are UTF-8. Index 111 holds one line break ("\n") and index 91 one "%s"
// standing for a version number. Label texts carry no colon; the program appends it.
//
// Selection and reading happen on the GUI thread only; nothing here is guarded.

#include <array>
#include <string>
#include <string_view>

namespace sdr::lang {

inline constexpr int kTextCount = 131;
inline constexpr int kLanguageCount = 9;

inline constexpr int kLangEnglish = 1;
inline constexpr int kLangGerman = 2;
inline constexpr int kLangSpanish = 3;
inline constexpr int kLangFrench = 4;
inline constexpr int kLangItalian = 5;
inline constexpr int kLangRussian = 6;
inline constexpr int kLangJapanese = 7;
inline constexpr int kLangChinese = 8;
inline constexpr int kLangKorean = 9;

// The index with the line break and the index with the version placeholder.
inline constexpr int kTextWithLineBreak = 111;
inline constexpr int kTextWithVersion = 91;

using TextTable = std::array<std::string_view, kTextCount>;

// The nine tables, one per unit (LangEn.cpp ... LangKo.cpp).
extern const TextTable LangEn;
extern const TextTable LangDe;
extern const TextTable LangEs;
extern const TextTable LangFr;
extern const TextTable LangIt;
extern const TextTable LangRu;
extern const TextTable LangJa;
extern const TextTable LangZh;
extern const TextTable LangKo;

// The table of language `number` (1 to 9); std::out_of_range for any other number.
const TextTable& LanguageTable(int number);

// The entry of language `number` in the language lists of both programs, in its own script
// ("English", "Deutsch", ..., "한국어"); std::out_of_range outside 1 to 9.
std::string_view LanguageName(int number);

// Windows-style primary language identifier of a POSIX locale name such as "de_AT.UTF-8"
// ("de" -> 0x07, "zh" -> 0x04, ...), for the languages of the tables; 0 (neutral) for "C",
// "POSIX", an empty name and every language without a table.
int PrimaryLanguageOfLocale(std::string_view localeName);

// Language number for a language identifier: its low 8 bits (the primary language) mapped
// as the table of languages says; every identifier not listed gives 1 (English).
int LanguageFromLanguageId(int languageId);

// Language number for a POSIX locale name (primary language as above).
int LanguageFromLocale(std::string_view localeName);

// The user's default language: the locale that governs messages (the first non-empty one of
// LC_ALL, LC_MESSAGES, LANG) mapped by LanguageFromLocale; 1 when none is set.
int DefaultLanguage();

// Makes `number` the current language and copies its table into LangStrings. A number
// outside 1 to 9 selects DefaultLanguage() instead. Windows re-apply their texts themselves.
void SelectLanguage(int number);

// The current language number; 0 until the first SelectLanguage.
int CurrentLanguage();

// The active texts; all empty until the first SelectLanguage.
const std::array<std::string, kTextCount>& LangStrings();

// One active text; std::out_of_range for an index outside 0 to 130.
const std::string& LangText(int index);

// Active text `index` with its first "%s" replaced by `value` (used for index 91 and the
// version number). Plain replacement: `value` is never read as a format.
std::string LangTextWith(int index, std::string_view value);

}  // namespace sdr::lang
