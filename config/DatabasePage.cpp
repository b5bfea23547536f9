/*
 * Runs the Database page's two maintenance operations in one fixed sequence. A running service is
 * stopped and polled until it stops. The window's connection is closed, the file is compacted or
 * repaired, and the connection is reopened. A rebuild is recorded, the results are shown in modal
 * boxes, and the service is started again. Every failure ends in a named error box. Only a service
 * that will not stop ends the run early, and that happens before the file is touched.
 */
#include "config/DatabasePage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>
#include <thread>

#include "common/Paths.h"
#include "config/DatabaseError.h"
#include "gui/ErrorText.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "platform/ServiceControl.h"
#include "store/RepairReport.h"
#include "store/StoreError.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// Polls instead of sleeping the whole wait, so a service that stops at once costs no time.
bool StoppedWithin(std::chrono::milliseconds wait) {
  // Running is checked before the deadline, so even a zero wait queries the service once. The
  // default 3000 ms allows about 30 polls.
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!platform::ServiceQueryRunning()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

TDatabasePage::TDatabasePage(QWidget* parent, DatabasePageContext context)
    : QWidget(parent), context_(std::move(context)) {
  setObjectName(QStringLiteral("DatabasePage"));
  optimize_ = new QPushButton(this);
  optimize_->setObjectName(QStringLiteral("OptimizeDatabase"));
  repair_ = new QPushButton(this);
  repair_->setObjectName(QStringLiteral("RepairDatabase"));
  auto* line = new QHBoxLayout;
  line->addWidget(optimize_);
  line->addWidget(repair_);
  line->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addLayout(line);
  v->addStretch(1);
  connect(optimize_, &QPushButton::clicked, this, [this] { Run(Operation::Optimize); });
  connect(repair_, &QPushButton::clicked, this, [this] { Run(Operation::Repair); });
  ApplyTexts();
}

void TDatabasePage::ApplyTexts() {
  optimize_->setText(T(55));
  repair_->setText(T(54));
}

void TDatabasePage::ErrorBox(const QString& text, const QString& title, const char* name) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, window());
  box.setObjectName(QString::fromLatin1(name));
  box.exec();
}

void TDatabasePage::Run(Operation operation) {
  const QString caption = window()->windowTitle();
  // 1. A running service lets go of the file first; one that does not changes nothing.
  const platform::ServiceStatus status = platform::ServiceQueryStatus();
  // A service that is missing, or whose status query failed, counts as not running, so it is
  // neither stopped nor restarted.
  const bool wasRunning = status.installed && status.error.empty() && status.running;
  if (wasRunning) {
    const platform::ServiceResult stop = platform::StopService();
    // A failed stop request is only reported; the poll below decides whether to go on.
    if (!stop.ok) ErrorBox(gui::ServiceFaultText(stop.fault), caption, "StopErrorBox");
    // Giving up here leaves the database open and the service as it is.
    if (!StoppedWithin(context_.stopWait)) {
      const std::string_view text = lang::LangExtraText(lang::ExtraText::ServiceStillRunning);
      ErrorBox(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), caption,
               "StillRunningBox");
      return;
    }
  }
  // 2.-4. The file is replaced only while no connection of this window holds it.
  context_.closeDatabase();
  QString error;
  QString repairMessage;
  // The result is filled only by a repair that returns one; a compaction leaves it empty.
  std::optional<store::repair::RebuildResult> rebuilt;
  try {
    if (operation == Operation::Optimize) {
      store::CompactDatabase(paths::DatabaseFile());
    } else {
      rebuilt = store::RepairDatabaseFile(paths::DatabaseFile());
      if (rebuilt) repairMessage = RebuildText(*rebuilt);
    }
  } catch (const store::FileInUseError&) {
    const std::string_view text = lang::LangExtraText(lang::ExtraText::DatabaseInUse);
    error = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  } catch (const std::exception& e) {
    // A damaged file cannot be compacted: the text points to the repair.
    error = DatabaseErrorText(e);
  }
  // Both catch blocks fall through, so the window's database is reopened on every path.
  context_.openDatabase();
  if (rebuilt) {
    try {
      // The rebuild is recorded through a separate connection. Its failure replaces an earlier
      // error only when there was none.
      store::TSdrDataBase db(store::TableSet::All);
      RecordRebuild(*rebuilt, db);
    } catch (const std::exception& e) {
      if (error.isEmpty()) error = DatabaseErrorText(e);
    }
  }
  // The boxes are modal, so the repair report is closed before any error box appears.
  if (!repairMessage.isEmpty()) ErrorBox(repairMessage, T(54), "RepairMessageBox");
  if (!error.isEmpty()) ErrorBox(error, caption, "MaintenanceErrorBox");
  // 5. Back to the state the user had.
  if (wasRunning) {
    const platform::ServiceResult start = platform::StartService();
    if (!start.ok) ErrorBox(gui::ServiceFaultText(start.fault), caption, "StartErrorBox");
  }
}

}  // namespace sdr::config
