// Choice of the language: locale mapping, the default from the environment, selection and
// the active texts.

#include "lang/LangUnit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace sdr::lang {
namespace {

// The cases require that only the language part before '_', '.' or '@' decides. It is matched
// case-insensitively and as a whole code, so "kok", "dea", "jam", "z" and an empty part as in
// "_DE" all fall back to 1.
TEST(LanguageFromLocale, MapsThePrimaryLanguageWhateverTheRegion) {
  const struct {
    const char* locale;
    int expected;
  } cases[] = {
      {"de_AT", 2},
      {"de_AT.UTF-8", 2},
      {"de_CH.UTF-8@euro", 2},
      {"de", 2},
      {"zh_TW", 8},
      {"zh_TW.Big5", 8},
      {"zh_HK.UTF-8", 8},
      {"zh_CN.GB18030", 8},
      {"pt_BR", 1},
      {"pt_BR.UTF-8", 1},
      {"nl_NL.UTF-8", 1},
      {"C", 1},
      {"POSIX", 1},
      {"C.UTF-8", 1},
      {"", 1},
      {"en_US.UTF-8", 1},
      {"en_GB", 1},
      {"es_MX.UTF-8", 3},
      {"fr_CA", 4},
      {"it_CH.UTF-8", 5},
      {"ru_UA.KOI8-U", 6},
      {"ja_JP.eucJP", 7},
      {"ko_KR.EUC-KR", 9},
      {"DE_de.utf8", 2},  // language code in capitals: still German
      {"kok_IN", 1},      // Konkani, not Korean: the whole code counts, not its start
      {"dea", 1},
      {"jam", 1},
      {"z", 1},
      {"_DE", 1},
      {"@euro", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageFromLocale(c.locale), c.expected) << "locale \"" << c.locale << "\"";
  }
}

// Within one language, the ids differ only above the low ten bits. For example, 0x0407, 0x0807 and
// 0x0C07 all have 0x007 there and all expect 2.
TEST(LanguageFromLanguageId, UsesOnlyThePrimaryLanguage) {
  const struct {
    int id;
    int expected;
  } cases[] = {
      {0x0407, 2},  // German (Germany)
      {0x0807, 2},  // German (Switzerland), 2055
      {0x0C07, 2},  // German (Austria)
      {0x040A, 3}, {0x0C0A, 3}, {0x040C, 4}, {0x0410, 5},
      {0x0419, 6}, {0x0411, 7}, {0x0804, 8},  // Chinese (PRC)
      {0x0404, 8},                            // Chinese (Taiwan)
      {0x0C04, 8},                            // Chinese (Hong Kong)
      {0x0412, 9}, {0x0409, 1}, {0x0416, 1},  // Portuguese (Brazil)
      {0x0413, 1},                            // Dutch
      {0x0000, 1},                            // neutral
      {0x007F, 1},                            // invariant
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageFromLanguageId(c.id), c.expected) << "id 0x" << std::hex << c.id;
  }
}

// Sets LC_ALL, LC_MESSAGES and LANG for one case and puts the previous values back.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // The order matters: index i of this array, of saved_ and of SetAll's arguments refers to the
  // same variable.
  static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

  // Keeps an unset variable as nullopt, so TearDown can tell unset apart from empty.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    // Puts each variable back as it was before the test, unsetting those that were unset.
    for (std::size_t i = 0; i < saved_.size(); ++i) Set(kVariables[i], saved_[i]);
  }
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A null argument unsets the variable, while an empty string sets it empty. The cases below
  // expect an empty value to count as unset.
  static void SetAll(const char* lcAll, const char* lcMessages, const char* lang) {
    const char* values[] = {lcAll, lcMessages, lang};
    for (int i = 0; i < 3; ++i) {
      Set(kVariables[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

// The cases expect the first non-empty value among LC_ALL, LC_MESSAGES and LANG to decide. "C" or
// "C.UTF-8" at that point gives 1, even when a later variable names a translated language.
TEST_F(LocaleEnvironment, DefaultLanguageFollowsTheLocaleOfMessages) {
  const struct {
    const char* lcAll;  // nullptr: unset
    const char* lcMessages;
    const char* lang;
    int expected;
  } cases[] = {
      {nullptr, nullptr, "de_AT.UTF-8", 2},
      {nullptr, nullptr, "zh_TW.UTF-8", 8},
      {nullptr, nullptr, "pt_BR.UTF-8", 1},
      {nullptr, nullptr, "C", 1},
      {nullptr, nullptr, "POSIX", 1},
      {nullptr, nullptr, nullptr, 1},
      {"ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", 7},  // LC_ALL overrides everything
      {nullptr, "ru_RU.UTF-8", "en_US.UTF-8", 6},        // then LC_MESSAGES
      {"", "fr_FR.UTF-8", "de_DE.UTF-8", 4},             // an empty variable counts as unset
      {"", "", "ko_KR.UTF-8", 9},
      {"C", nullptr, "de_DE.UTF-8", 1},  // LC_ALL=C forces untranslated messages
      {nullptr, "C.UTF-8", "it_IT.UTF-8", 1},
      {nullptr, nullptr, "es_AR", 3},
  };
  for (const auto& c : cases) {
    // All three variables are set for every case, so nothing carries over from the case before.
    SetAll(c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(DefaultLanguage(), c.expected)
        << "LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

// Each selection must replace every entry seen through both LangStrings and LangText. ASSERT stops
// at the first mismatch rather than reporting every index.
TEST_F(LocaleEnvironment, SelectLanguageCopiesTheWholeTable) {
  // German first, so that a text left over from it would show under every later language.
  for (int number : {2, 1, 3, 4, 5, 6, 7, 8, 9}) {
    SelectLanguage(number);
    EXPECT_EQ(CurrentLanguage(), number);
    const TextTable& table = LanguageTable(number);
    for (int i = 0; i < kTextCount; ++i) {
      ASSERT_EQ(LangStrings()[static_cast<std::size_t>(i)], table[static_cast<std::size_t>(i)])
          << "language " << number << " index " << i;
      ASSERT_EQ(LangText(i), table[static_cast<std::size_t>(i)]);
    }
  }
}

// Every out-of-range number, including both int extremes, must fall back to the language of the
// environment rather than keep the German selection made just before. With LANG=nl_NL, that
// fallback is English.
TEST_F(LocaleEnvironment, NumbersOutsideTheRangeSelectTheDefaultLanguage) {
  SetAll(nullptr, nullptr, "fr_BE.UTF-8");
  for (int number : {0, 10, -1, INT_MIN, INT_MAX}) {
    SelectLanguage(kLangGerman);
    SelectLanguage(number);
    EXPECT_EQ(CurrentLanguage(), kLangFrench) << "number " << number;
    EXPECT_EQ(LangText(56), LangFr[56]);
  }
  SetAll(nullptr, nullptr, "nl_NL.UTF-8");
  SelectLanguage(0);
  EXPECT_EQ(CurrentLanguage(), kLangEnglish);
  EXPECT_EQ(LangText(56), "Language");
}

// Valid indexes run from 0 to kTextCount - 1, and LangTextWith checks its index the same way.
// English is selected explicitly because the selection is process-wide and may be left over from
// earlier tests.
TEST(LangText, RejectsIndexesOutsideTheTable) {
  SelectLanguage(kLangEnglish);
  EXPECT_THROW(LangText(-1), std::out_of_range);
  EXPECT_THROW(LangText(kTextCount), std::out_of_range);
  EXPECT_THROW(LangTextWith(kTextCount, "1.0"), std::out_of_range);
  EXPECT_EQ(LangText(0).substr(0, 7), "Sundrel");
  EXPECT_EQ(LangText(130), "Show tips on tray icon");
}

// The value is inserted literally, even when it looks like a format. The size check expects the
// two characters of "%s" to be replaced by the six of the value; for example, a 40-character text
// grows to 44.
TEST(LangText, VersionIsFilledInLiterallyInEveryLanguage) {
  for (int number = 1; number <= kLanguageCount; ++number) {
    SelectLanguage(number);
    const std::string text = LangTextWith(kTextWithVersion, "2.4.1");
    EXPECT_NE(text.find("2.4.1"), std::string::npos) << "language " << number;
    EXPECT_EQ(text.find("%s"), std::string::npos) << "language " << number;
    // A version text from the network that looks like a format stays plain text.
    const std::string odd = LangTextWith(kTextWithVersion, "%s%n%x");
    EXPECT_NE(odd.find("%s%n%x"), std::string::npos);
    EXPECT_EQ(odd.size(), LangText(kTextWithVersion).size() - 2 + 6);
  }
  SelectLanguage(kLangEnglish);
  EXPECT_EQ(LangTextWith(kTextWithVersion, "2.4.1"),
            "A newer version is available (2.4.1). Do you want to download the new version?");
  // A text without a placeholder comes back unchanged, whatever the value.
  EXPECT_EQ(LangTextWith(95, "x"), LangText(95));  // nothing to fill in: unchanged
}

}  // namespace
}  // namespace sdr::lang
