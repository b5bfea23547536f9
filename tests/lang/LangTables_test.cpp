// The nine string tables: shape, encoding, and the cross-references that translations most
// easily break.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lang/LangUnit.h"

namespace sdr::lang {
namespace {

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns false on any malformed sequence.
bool DecodeUtf8(std::string_view text, std::vector<char32_t>& out) {
  // The lead byte fixes how many continuation bytes follow and the lowest code point that length
  // may carry. For example, C0 80 decodes to 0, which is below the minimum of 0x80 for two bytes,
  // so this overlong form is refused.
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence whose continuation bytes would run past the end. With a two-byte lead in
    // the last position, i + 1 equals text.size(), so the sequence is refused.
    if (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      // Each continuation byte must have the form 10xxxxxx; its six low bits are shifted into cp.
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Rejects surrogates and anything above U+10FFFF. Four-byte leads F5 to F7 pass the pattern
    // test above and are caught here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Counts non-overlapping matches, because each search resumes after the end of the previous match:
// "%%%" holds "%%" once.
int Count(std::string_view text, std::string_view part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + part.size())) {
    ++n;
  }
  return n;
}

// Lowercases ASCII only. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they pass
// through unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parameterised by the 1-based language number; table() looks the table up again on every call.
class EveryTable : public ::testing::TestWithParam<int> {
 protected:
  const TextTable& table() const { return LanguageTable(GetParam()); }
};

TEST_P(EveryTable, HasAllTextsWithTheOneLineBreakAndTheOnePlaceholder) {
  // Pins the size to the literal 131, apart from the loop below, which runs to kTextCount.
  ASSERT_EQ(table().size(), 131u);
  std::vector<char32_t> decoded;
  for (int i = 0; i < kTextCount; ++i) {
    const std::string_view text = table()[static_cast<std::size_t>(i)];
    SCOPED_TRACE("index " + std::to_string(i));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(DecodeUtf8(text, decoded)) << "not valid UTF-8";
    EXPECT_EQ(Count(text, "\r"), 0);
    // Exactly one line break is allowed at index 111 and none anywhere else.
    EXPECT_EQ(Count(text, "\n"), i == 111 ? 1 : 0);
    // A stray '%' would be taken for a placeholder by whoever fills in index 91.
    EXPECT_EQ(Count(text, "%"), i == 91 ? 1 : 0);
    if (i == 91) {
      // The single '%' at index 91 must start "%s", so the text holds one string placeholder and
      // nothing else that looks like a format.
      EXPECT_EQ(Count(text, "%s"), 1);
    }
    // Both halves of the two-line text carry words.
    if (i == 111) {
      // The break may be neither the first nor the last character.
      const auto br = text.find('\n');
      EXPECT_GT(br, 0u);
      EXPECT_LT(br + 1, text.size());
    }
    // No leading or trailing blanks: labels get a colon appended directly.
    EXPECT_NE(text.front(), ' ');
    // The emptiness check above is non-fatal, so front() and back() run even if it failed for this
    // index.
    EXPECT_NE(text.back(), ' ');
  }
}

// Lowercasing first means any capitalisation of the word is caught.
TEST_P(EveryTable, NamesTheLinuxComponentsInsteadOfWindowsOnes) {
  for (int i = 0; i < kTextCount; ++i) {
    EXPECT_EQ(Lower(table()[static_cast<std::size_t>(i)]).find("windows"), std::string::npos)
        << "index " << i;
  }
  // These indexes must keep specific component names in every language.
  EXPECT_NE(table()[68].find("ufw/firewalld"), std::string_view::npos);
  for (int i : {73, 74, 75, 76, 77}) {
    EXPECT_NE(table()[static_cast<std::size_t>(i)].find("systemd-timesyncd"),
              std::string_view::npos)
        << "index " << i;
  }
}

// Each pair is (status text, button caption). The whole caption string, punctuation included, must
// occur inside the status text.
TEST_P(EveryTable, StatusTextsQuoteTheButtonsByTheirOwnCaption) {
  // "Click «Install service»" must name the button exactly as it is labelled.
  const struct {
    int status;
    int button;
  } pairs[] = {{8, 10}, {12, 14}, {76, 78}};
  for (const auto& p : pairs) {
    EXPECT_NE(table()[static_cast<std::size_t>(p.status)].find(
                  table()[static_cast<std::size_t>(p.button)]),
              std::string_view::npos)
        << "text " << p.status << " does not contain the caption of " << p.button;
  }
}

TEST_P(EveryTable, KeepsTheProductNameAndTheNumbering) {
  // The product name is never translated; the three parts stay numbered 1. to 3.
  for (int i : {0, 6, 7, 74, 81, 111, 115}) {
    EXPECT_NE(table()[static_cast<std::size_t>(i)].find("Sundrel"), std::string_view::npos)
        << "index " << i;
  }
  // Texts 116, 118 and 121 must start with "1. ", "2. " and "3. " in every language. Text 115 must
  // contain the digit 3, and text 0 must cite RFC 5905 unchanged.
  EXPECT_EQ(table()[116].substr(0, 3), "1. ");
  EXPECT_EQ(table()[118].substr(0, 3), "2. ");
  EXPECT_EQ(table()[121].substr(0, 3), "3. ");
  EXPECT_NE(table()[115].find('3'), std::string_view::npos);
  EXPECT_NE(table()[0].find("RFC 5905"), std::string_view::npos);
}

// Names each instance by its language in test output. The parameter is 1-based, so number 1 maps
// to kNames[0].
std::string TableName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"English", "German",   "Spanish", "French", "Italian",
                                       "Russian", "Japanese", "Chinese", "Korean"};
  return kNames[info.param - 1];
}

// Range excludes its end, so the tables run from 1 to kLanguageCount inclusive.
INSTANTIATE_TEST_SUITE_P(Languages, EveryTable, ::testing::Range(1, kLanguageCount + 1), TableName);

// Starts at 2 so English is not compared with itself. A language fails when more than ten of its
// texts equal the English text exactly.
TEST(Translations, AreTranslatedAndNotCopiesOfTheEnglishTable) {
  for (int number = 2; number <= kLanguageCount; ++number) {
    int same = 0;
    for (int i = 0; i < kTextCount; ++i) {
      if (LanguageTable(number)[static_cast<std::size_t>(i)] ==
          LangEn[static_cast<std::size_t>(i)]) {
        ++same;
      }
    }
    // Only words like "OK", "Port", "Server" may stay as they are.
    EXPECT_LE(same, 10) << "language " << number;
  }
}

// Each entry lists the code-point ranges of one script. A text passes if any of its characters
// falls in any of the ranges.
TEST(Translations, NonLatinTablesAreWrittenInTheirOwnScript) {
  // Every text carries at least one letter of its script; only "OK" may stay in Latin.
  const struct {
    int number;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  } scripts[] = {
      {kLangRussian, {{0x0400, 0x04FF}}},
      {kLangJapanese, {{0x3040, 0x30FF}, {0x4E00, 0x9FFF}}},
      {kLangChinese, {{0x4E00, 0x9FFF}}},
      {kLangKorean, {{0xAC00, 0xD7A3}}},
  };
  std::vector<char32_t> decoded;
  for (const auto& script : scripts) {
    for (int i = 0; i < kTextCount; ++i) {
      const std::string_view text = LanguageTable(script.number)[static_cast<std::size_t>(i)];
      ASSERT_TRUE(DecodeUtf8(text, decoded));
      bool found = false;
      for (char32_t cp : decoded) {
        // found stays true once set, so one matching character is enough for the whole text.
        for (const auto& [lo, hi] : script.ranges) found = found || (cp >= lo && cp <= hi);
      }
      EXPECT_TRUE(found || text == "OK") << "language " << script.number << " index " << i;
    }
  }
}

// Decodes every Chinese text and reports each of its characters that appears in the list below.
TEST(Translations, ChineseTableUsesSimplifiedCharacters) {
  // Traditional forms whose simplified counterparts the table uses; any of them is a slip.
  const std::u32string traditional =
      U"時間務體設錯誤啟動網連線續載開關數據庫單類選擇語請點擊從發現儲檔錄測試為與個這後來會將"
      U"於無級層議協戶碼稱歷記檢舊導複優態區範歸圖標顯聯絡";
  std::vector<char32_t> decoded;
  for (int i = 0; i < kTextCount; ++i) {
    ASSERT_TRUE(DecodeUtf8(LangZh[static_cast<std::size_t>(i)], decoded));
    for (char32_t cp : decoded) {
      EXPECT_EQ(traditional.find(cp), std::u32string::npos)
          << "index " << i << " has traditional U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

// Numbers run from 1 to 9. Both name and table lookups must throw out_of_range for 0 and 10. The
// address checks show that LanguageTable returns the table objects themselves.
TEST(LanguageList, ShowsEachLanguageInItsOwnScript) {
  const std::string_view expected[] = {"English", "Deutsch", "Español",     "Français", "Italiano",
                                       "Русский", "日本語",  "中文 (簡體)", "한국어"};
  for (int number = 1; number <= kLanguageCount; ++number) {
    EXPECT_EQ(LanguageName(number), expected[number - 1]);
  }
  EXPECT_THROW(LanguageName(0), std::out_of_range);
  EXPECT_THROW(LanguageName(10), std::out_of_range);
  EXPECT_THROW(LanguageTable(0), std::out_of_range);
  EXPECT_THROW(LanguageTable(10), std::out_of_range);
  EXPECT_EQ(&LanguageTable(kLangEnglish), &LangEn);
  EXPECT_EQ(&LanguageTable(kLangKorean), &LangKo);
}

}  // namespace
}  // namespace sdr::lang
