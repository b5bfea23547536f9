#include "config/DatabaseError.h"

#include <sqlite3.h>

#include <QMessageBox>
#include <QWidget>

#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "store/Sqlite.h"

namespace sdr::config {
namespace {

constexpr const char* kBoxName = "DatabaseErrorBox";

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

bool IsDamagedFile(const std::exception& error) {
  const auto* engine = dynamic_cast<const store::sqlite::EngineError*>(&error);
  return engine != nullptr && engine->IsCorrupt();
}

QString DatabaseErrorText(const std::exception& error) {
  const QString message = QString::fromStdString(error.what());
  if (!IsDamagedFile(error)) {
    // Only the engine's own failures are worded here; other errors (a workbook refused, a
    // file not written) carry their own text.
    const auto* engine = dynamic_cast<const store::sqlite::EngineError*>(&error);
    if (engine == nullptr) return message;
    // The engine's words are English: they follow quoted, after what failed in the
    // window's language, then what to do about it.
    const lang::ExtraText advice = (engine->code() & 0xff) == SQLITE_FULL
                                       ? lang::ExtraText::AdviceDatabaseFull
                                   : engine->IsBusy() ? lang::ExtraText::DatabaseInUse
                                                      : lang::ExtraText::AdviceDatabaseAccess;
    return Utf8(lang::LangExtraText(lang::ExtraText::DatabaseNotReadOrWritten)) +
           QStringLiteral(" \u201c") + message + QStringLiteral("\u201d\n") +
           Utf8(lang::LangExtraText(advice));
  }
  // The page and the button by their names in the window's language.
  return Utf8(lang::LangExtraText(lang::ExtraText::DatabaseDamaged)) + QStringLiteral(" ") +
         Utf8(lang::LangText(52)) + QStringLiteral(" > ") + Utf8(lang::LangText(54)) +
         QStringLiteral("\n\n(") + message + QLatin1Char(')');
}

void ShowDatabaseError(QWidget* owner, const QString& text) {
  QWidget* window = owner->window();
  for (const QMessageBox* open :
       window->findChildren<QMessageBox*>(QString::fromLatin1(kBoxName))) {
    if (open->isVisible()) return;
  }
  auto* box =
      new QMessageBox(QMessageBox::Critical, window->windowTitle(), text, QMessageBox::Ok, window);
  box->setObjectName(QString::fromLatin1(kBoxName));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace sdr::config
