/*
 * Turns exceptions from the database into box texts and shows them, and describes and records a
 * rebuild. It sorts errors with dynamic_cast on the engine's error type. A damaged file points the
 * user to the repair button. Other engine failures get the failed action, the quoted English
 * message and a piece of advice. Errors of any other type keep their own message.
 * ShowDatabaseError keeps at most one visible box per window.
 */
#include "config/DatabaseError.h"

#include <sqlite3.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include "common/Paths.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "platform/SystemClock.h"
#include "store/RepairReport.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::config {
namespace {

constexpr const char* kBoxName = "DatabaseErrorBox";

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Extra(lang::ExtraText text) {
  return Utf8(lang::LangExtraText(text));
}

}  // namespace

// Only the engine's error type can count as damage; any other exception gives false.
bool IsDamagedFile(const std::exception& error) {
  const auto* engine = dynamic_cast<const store::sqlite::EngineError*>(&error);
  return engine != nullptr && engine->IsCorrupt();
}

QString DatabaseErrorText(const std::exception& error) {
  const QString message = QString::fromStdString(error.what());
  // Damage is tested first, so a corrupt file gets the repair hint and never the access advice.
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
    // For example, a busy engine failing with "database is locked" gives the not-read-or-written
    // text, the message in curly quotes, then the in-use text on a new line.
    return Utf8(lang::LangExtraText(lang::ExtraText::DatabaseNotReadOrWritten)) +
           QStringLiteral(" \u201c") + message + QStringLiteral("\u201d\n") +
           Utf8(lang::LangExtraText(advice));
  }
  // The page and the button by their names in the window's language.
  return Utf8(lang::LangExtraText(lang::ExtraText::DatabaseDamaged)) + QStringLiteral(" ") +
         Utf8(lang::LangText(52)) + QStringLiteral(" > ") + Utf8(lang::LangText(54)) +
         QStringLiteral("\n\n(") + message + QLatin1Char(')');
}

// The lookup goes by object name, and only a visible box blocks a new one. The box opens without
// blocking, and it deletes itself when closed.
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

// For example, settings lost, NTP servers kept from the administrator's copy with 3 rows, private
// servers with 5 rows, 120 log records, and no skipped pages or lost rows. The recovered line then
// lists NTP servers (3, from the copy), private servers (5) and 120 log records; the lost line
// names only the settings.
QString RebuildText(const store::repair::RebuildResult& result) {
  using store::repair::Origin;
  QStringList recovered;
  QStringList lost;
  const std::pair<lang::ExtraText, const store::repair::PartRecovered*> parts[] = {
      {lang::ExtraText::PartSettings, &result.settings},
      {lang::ExtraText::PartNtpServers, &result.ntpServers},
      {lang::ExtraText::PartPrivateServers, &result.privateServers}};
  for (const auto& [name, part] : parts) {
    if (part->origin == Origin::Lost) {
      lost << Extra(name);
      continue;
    }
    QString item = Extra(name) + QStringLiteral(" (") + QString::number(part->rows);
    if (part->origin == Origin::KeptCopy) {
      item += QStringLiteral(", ") + Extra(lang::ExtraText::FromAdministratorsCopy);
    }
    recovered << item + QLatin1Char(')');
  }
  // The log record count is always listed, even when it is zero.
  recovered << QString::number(result.logRecords) + QLatin1Char(' ') +
                   Extra(lang::ExtraText::PartLogRecords);
  if (result.gapsSkipped) lost << Extra(lang::ExtraText::LostUnreadablePages);
  // Lost rows show as a bare count after the lost parts.
  if (result.rowsLost > 0) lost << QString::number(result.rowsLost);
  // "Nothing" appears only when no part, page or row was lost.
  if (lost.isEmpty()) lost << Extra(lang::ExtraText::LostNothing);
  return Extra(lang::ExtraText::DatabaseRebuilt) + QLatin1Char(' ') +
         QString::fromStdString(result.damagedCopy.string()) + QStringLiteral("\n") +
         Extra(lang::ExtraText::RebuildRecovered) + QLatin1Char(' ') +
         recovered.join(QStringLiteral(", ")) + QStringLiteral("\n") +
         Extra(lang::ExtraText::RebuildLost) + QLatin1Char(' ') + lost.join(QStringLiteral(", "));
}

void RecordRebuild(const store::repair::RebuildResult& result, store::TSdrDataBase& db) {
  const std::string line = store::repair::Summary(result);
  // The event is stamped with the clock's local time converted to universal time.
  db.AddEvent(line, store::LocalToUniversal(platform::Clock().NowLocal()));
  // A relocated root (a test, a demonstration) is not this machine's database.
  if (paths::Root() == "/") {
    // The null pointer ends sd_journal_send's list of fields; the identifier tags the entry as the
    // configuration program's.
    sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", LOG_ERR,
                    "SYSLOG_IDENTIFIER=SdrConfig", nullptr);
  }
}

}  // namespace sdr::config
