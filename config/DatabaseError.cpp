#include "config/DatabaseError.h"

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
  if (!IsDamagedFile(error)) return message;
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
