// What the window says of a failed read or write of the database that is not damage: what
// failed and what to do in the window's language, the engine's English words only quoted;
// other errors keep their own text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QString>
#include <filesystem>
#include <string>

#include "config/DatabaseError.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "store/Sqlite.h"
#include "store/StoreError.h"
#include "support/TempRoot.h"

namespace sdr::config {
namespace {

QString Extra(int language, lang::ExtraText text) {
  const std::string_view s = lang::ExtraTextOf(language, text);
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A real "database or disk is full" from the engine: the file may not grow past its pages.
store::sqlite::EngineError FullFileError(const std::filesystem::path& file) {
  store::sqlite::Connection connection(file);
  connection.Exec("CREATE TABLE t(x BLOB)");
  connection.Exec("PRAGMA max_page_count = 8");
  try {
    for (int i = 0; i < 100; ++i) connection.Exec("INSERT INTO t VALUES (zeroblob(4096))");
  } catch (const store::sqlite::EngineError& error) {
    return error;
  }
  ADD_FAILURE() << "the file grew past its page limit";
  return store::sqlite::EngineError(SQLITE_FULL, "not reached");
}

TEST(DatabaseErrorText, EngineFailuresAreSaidInTheWindowsLanguageWithWhatToDo) {
  test::TempRoot dir;
  const store::sqlite::EngineError full = FullFileError(dir.path() / "full.db");
  ASSERT_EQ(full.code() & 0xff, SQLITE_FULL);
  const store::sqlite::EngineError busy(SQLITE_BUSY, "database is locked");
  const store::sqlite::EngineError readOnly(SQLITE_READONLY,
                                            "attempt to write a readonly database");
  const store::sqlite::EngineError cannotOpen(SQLITE_CANTOPEN, "unable to open database file");
  struct Case {
    const store::sqlite::EngineError& error;
    lang::ExtraText advice;
  };
  const Case cases[] = {{full, lang::ExtraText::AdviceDatabaseFull},
                        {busy, lang::ExtraText::DatabaseInUse},
                        {readOnly, lang::ExtraText::AdviceDatabaseAccess},
                        {cannotOpen, lang::ExtraText::AdviceDatabaseAccess}};
  for (const int language : {lang::kLangEnglish, lang::kLangRussian, lang::kLangJapanese}) {
    lang::SelectLanguage(language);
    for (const Case& c : cases) {
      const QString text = DatabaseErrorText(c.error);
      SCOPED_TRACE(text.toStdString());
      EXPECT_TRUE(text.startsWith(Extra(language, lang::ExtraText::DatabaseNotReadOrWritten)));
      EXPECT_TRUE(text.contains(QStringLiteral("\u201c") + QString::fromUtf8(c.error.what()) +
                                QStringLiteral("\u201d")));
      EXPECT_TRUE(text.endsWith(Extra(language, c.advice)));
    }
  }
  lang::SelectLanguage(lang::kLangEnglish);
  EXPECT_EQ(DatabaseErrorText(full).toStdString(),
            "The database file could not be read or written: \u201cdatabase or disk is full\u201d\n"
            "The disk holding the database is full. Free some space on it, then try again.");
}

TEST(DatabaseErrorText, OtherErrorsKeepTheirOwnTextAndDamagePointsToTheRepair) {
  lang::SelectLanguage(lang::kLangFrench);
  // A workbook refused or a file not written already says what it is.
  const store::StoreError own("the port is not a whole number from 1 to 65535");
  EXPECT_EQ(DatabaseErrorText(own).toStdString(), own.what());
  const store::sqlite::EngineError damaged(SQLITE_CORRUPT, "database disk image is malformed");
  const QString text = DatabaseErrorText(damaged);
  EXPECT_TRUE(text.startsWith(Extra(lang::kLangFrench, lang::ExtraText::DatabaseDamaged)));
  EXPECT_FALSE(text.contains(Extra(lang::kLangFrench, lang::ExtraText::DatabaseNotReadOrWritten)));
  lang::SelectLanguage(lang::kLangEnglish);
}

}  // namespace
}  // namespace sdr::config
