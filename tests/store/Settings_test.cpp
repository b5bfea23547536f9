/*
 * Tests the settings calls of TSdrDataBase on the StoreTest fixture's file. They read one stored
 * text through every typed read, write numbers and booleans under a comma locale, match keys
 * without letter case, refuse overlong or malformed input, keep secret keys out of the generic
 * calls, and check the exact table, index and column names. Each test builds its own objects. A
 * second object opened on the same file reads what the first one wrote.
 */
#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <optional>

#include "StoreTestSupport.h"

namespace sdr::store::test {
namespace {

using SettingsTest = StoreTest;

// How one stored text reads through each typed read (defaults: "def", 7, 9.5, and
// both boolean defaults to tell "default" from a value).
struct ReadCase {
  // Text written with WriteString under one key before the typed reads run on it.
  const char* stored;
  const char* asString;
  std::int32_t asInteger;
  double asFloat;
  // The bool read is checked with both defaults, true and false, so a parsed value can be told
  // apart from a fallback: "yes" reads true, then false, so it is the default; "0" reads false
  // both times.
  std::optional<bool> asBool;  // nothing = the default comes back
};

TEST_F(SettingsTest, StoredTextsReadThroughEveryTypedRead) {
  // The integer read refuses a fraction ("0.25"), a value past the int32 range ("2147483648") and
  // trailing text, all giving 7. The float read refuses a comma separator, "nan" and "inf". A
  // leading space or a double sign is refused by every numeric read.
  const ReadCase cases[] = {
      {"", "def", 7, 9.5, std::nullopt},
      {"1080", "1080", 1080, 1080.0, true},
      {"-42", "-42", -42, -42.0, true},
      {"+5", "+5", 5, 5.0, true},
      {"0", "0", 0, 0.0, false},
      {"-1", "-1", -1, -1.0, true},
      {"0.25", "0.25", 7, 0.25, true},
      {"0,25", "0,25", 7, 9.5, std::nullopt},
      {"1e-05", "1e-05", 7, 1e-05, true},
      {"2147483647", "2147483647", 2147483647, 2147483647.0, true},
      {"2147483648", "2147483648", 7, 2147483648.0, true},
      {"12abc", "12abc", 7, 9.5, std::nullopt},
      {" 12", " 12", 7, 9.5, std::nullopt},
      {"+-3", "+-3", 7, 9.5, std::nullopt},
      {"True", "True", 7, 9.5, true},
      {"TRUE", "TRUE", 7, 9.5, true},
      {"false", "false", 7, 9.5, false},
      {"yes", "yes", 7, 9.5, std::nullopt},
      {"nan", "nan", 7, 9.5, std::nullopt},
      {"inf", "inf", 7, 9.5, std::nullopt},
      {"Grüezi ✓", "Grüezi ✓", 7, 9.5, std::nullopt},
  };
  TSdrDataBase db;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
    // Every case rewrites the same key "Probe", so the count check after the loop shows that a
    // rewrite replaces the row and never adds one.
    db.WriteString("Probe", c.stored);
    EXPECT_EQ(db.ReadString("Probe", "def"), c.asString);
    EXPECT_EQ(db.ReadInteger("Probe", 7), c.asInteger);
    EXPECT_EQ(db.ReadFloat("Probe", 9.5), c.asFloat);
    EXPECT_EQ(db.ReadBool("Probe", true), c.asBool.value_or(true));
    EXPECT_EQ(db.ReadBool("Probe", false), c.asBool.value_or(false));
  }
  EXPECT_EQ(CountSettingRows(db), 1) << "rewriting a key updates its one row";
}

// A comma as decimal separator, as on many desktops, for C and C++ formatting.
struct CommaPunct : std::numpunct<char> {
  // With this facet a C++ stream would write 45000.5 as "45.000,5", so a write that formats
  // through the global locale would store the wrong text.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

class CommaLocale {
 public:
  // std::locale::global returns the locale it replaces, which is kept for the destructor. The C
  // locale is switched to the first candidate that setlocale accepts. If none is installed, only
  // the C++ side changes.
  CommaLocale()
      : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaPunct))) {
    for (const char* name : {"de_DE.UTF-8", "de_CH.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) break;
    }
  }
  // Restores the previous C++ global locale but sets the C locale to "C" rather than to the one it
  // had before.
  ~CommaLocale() {
    std::locale::global(previous_);
    std::setlocale(LC_ALL, "C");
  }

 private:
  std::locale previous_;
};

TEST_F(SettingsTest, WritesStoreTheAgreedTextWhateverTheLocale) {
  CommaLocale comma;
  TSdrDataBase db;
  // Each lambda captures db by reference and writes the key "V", and ReadString then returns that
  // raw text. The expected strings fix the format regardless of the comma locale: true becomes
  // "-1", -0.0 becomes "0", and 1e15 uses exponent form.
  struct WriteCase {
    std::function<void()> write;
    const char* stored;
  };
  const WriteCase cases[] = {
      {[&] { db.WriteFloat("V", 0.25); }, "0.25"},
      {[&] { db.WriteFloat("V", 1.0 / 3.0); }, "0.3333333333333333"},
      {[&] { db.WriteFloat("V", 45000.5); }, "45000.5"},
      {[&] { db.WriteFloat("V", -0.0); }, "0"},
      {[&] { db.WriteFloat("V", 123456789012345678.0); }, "123456789012345680"},
      {[&] { db.WriteFloat("V", 1e15); }, "1e+15"},
      {[&] { db.WriteBool("V", true); }, "-1"},
      {[&] { db.WriteBool("V", false); }, "0"},
      {[&] { db.WriteInteger("V", -2147483647 - 1); }, "-2147483648"},
      {[&] { db.WriteInteger("V", 1080); }, "1080"},
      {[&] { db.WriteString("V", "ünïcode ✓"); }, "ünïcode ✓"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.stored);
    c.write();
    EXPECT_EQ(db.ReadString("V", "?"), c.stored);
  }
}

// "lastserver" finds the row written as "LastServer", and the write as "LASTSERVER" changes only
// its value. The query below shows that the stored name keeps the first spelling.
TEST_F(SettingsTest, KeysMatchWithoutLetterCaseAndKeepTheirFirstSpelling) {
  TSdrDataBase db;
  db.WriteString("LastServer", "ntp.example.org");
  EXPECT_EQ(db.ReadString("lastserver", ""), "ntp.example.org");
  db.WriteString("LASTSERVER", "other.example.org");
  EXPECT_EQ(db.ReadString("LastServer", ""), "other.example.org");
  EXPECT_EQ(CountSettingRows(db), 1);
  std::string stored;
  db.WithConnection([&](sqlite::Connection& c) {
    // Leaves out the AdminChanges row, so the first Step lands on the row written above.
    auto q = c.Prepare("SELECT CONFIGNAME FROM Config WHERE CONFIGNAME <> 'AdminChanges'");
    q.Step();
    stored = q.Text(0);
  });
  EXPECT_EQ(stored, "LastServer");
  // Written by one program, read by another: the configuration program writes the
  // port as an integer, the service reads it as text.
  db.WriteInteger("SocksServerPort", 1080);
  // A separate object on the same file, standing in for the other program, reads the integer back
  // as text.
  TSdrDataBase other;
  EXPECT_EQ(other.ReadString("SocksServerPort", "1"), "1080");
}

TEST_F(SettingsTest, OverlongOrMalformedInputIsRefusedNeverCut) {
  TSdrDataBase db;
  // Both sit exactly at the limits. The value limit counts characters, not bytes, since 510 bytes
  // of "ä" are accepted.
  const std::string key32(32, 'k');
  const std::string value255 = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "ä";  // 255 characters, 510 bytes
    return s;
  }();
  db.WriteString(key32, value255);
  EXPECT_EQ(db.ReadString(key32, ""), value255);

  struct Refused {
    std::string key;
    std::string value;
    const char* words;  // part of the message
  };
  // Each case must throw StoreError whose message contains words. value255 + "a" is 256
  // characters, the three-argument string keeps the embedded NUL, and "\xff\xfe" is not valid
  // UTF-8.
  const Refused cases[] = {
      {std::string(33, 'k'), "x", "at most 32"},
      {"Key", value255 + "a", "at most 255"},
      {"", "x", "empty"},
      {"Key", std::string("a\0b", 3), "NUL"},
      {"Key", "\xff\xfe", "UTF-8"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.words);
    try {
      db.WriteString(c.key, c.value);
      // Reached only when the write did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const StoreError& error) {
      EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
    }
  }
  // An overlong key is refused on reading as well as on writing.
  EXPECT_THROW(db.ReadString(std::string(33, 'k'), ""), StoreError);
  EXPECT_THROW(db.WriteFloat("F", std::nan("")), StoreError);
  EXPECT_THROW(db.WriteFloat("F", std::numeric_limits<double>::infinity()), StoreError);
  // Several refused cases used "Key", so getting the default shows that none of them left a row
  // behind.
  EXPECT_EQ(db.ReadString("Key", "none"), "none") << "nothing of a refused write is stored";
}

TEST_F(SettingsTest, SecretKeysAreReachableOnlyThroughTheirOwnOperations) {
  TSdrDataBase db;
  // Mixed spellings show that the barrier follows the same case-free key matching.
  for (const char* key : {"ManualPassword", "manualpassword", "SocksPassword", "SOCKSPASSWORD"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(db.ReadString(key, ""), StoreError);
    EXPECT_THROW(db.WriteString(key, "x"), StoreError);
    EXPECT_THROW(db.ReadBool(key, false), StoreError);
  }
}

TEST_F(SettingsTest, ServiceAndConfigurationProgramCreateTheirTablesWithExactNames) {
  // Lists the objects of one type from sqlite_master by rowid, leaving out SQLite's own sqlite_
  // names, so the expected lists also fix their order.
  auto names = [](TSdrDataBase& db, const char* type) {
    std::vector<std::string> out;
    db.WithConnection([&](sqlite::Connection& c) {
      auto q = c.Prepare(
          "SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%' ORDER BY "
          "rowid");
      q.Bind(1, std::string_view(type));
      while (q.Step()) out.push_back(q.Text(0));
    });
    return out;
  };
  {
    // The braces close the default object before the TableSet::All one opens. The default set has
    // five tables, and All adds CommonServer and PrivateServer.
    TSdrDataBase service;
    EXPECT_EQ(names(service, "table"), (std::vector<std::string>{"Config", "EventLog", "TimeLog",
                                                                 "ServerLog", "NtpServer"}));
  }
  TSdrDataBase config(TableSet::All);
  EXPECT_EQ(names(config, "table"),
            (std::vector<std::string>{"Config", "EventLog", "TimeLog", "ServerLog", "NtpServer",
                                      "CommonServer", "PrivateServer"}));
  EXPECT_EQ(
      names(config, "index"),
      (std::vector<std::string>{
          "idxName", "idxTime_EventLog", "idxTime_TimeLog", "idxTime_ServerLog",
          "idxCountry_NtpServer", "idxIndex", "idxStratum_NtpServer", "idxServer_NtpServer",
          "idxCountry_CommonServer", "idxServer_CommonServer", "idxStratum_CommonServer",
          "idxCountry_PrivateServer", "idxServer_PrivateServer", "idxStratum_PrivateServer"}));
  std::vector<std::string> fields;
  config.WithConnection([&](sqlite::Connection& c) {
    auto q = c.Prepare("SELECT name FROM pragma_table_info('ServerLog')");
    while (q.Step()) fields.push_back(q.Text(0));
  });
  EXPECT_EQ(fields,
            (std::vector<std::string>{"ID", "LOGTIME", "IP", "PORT", "SIZE", "MODE", "ORGTIME"}));
}

}  // namespace
}  // namespace sdr::store::test
