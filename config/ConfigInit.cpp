/*
 * Runs the steps that come before the configuration window. ConfigInitCheck passes this start's
 * parameters to a running instance if one takes them, asks for elevation when services cannot be
 * managed, and stops on an unsupported system. Texts shown this early use the user's default
 * language when none is chosen yet. CreateConfigWindow opens the database once to record repairs
 * and seed the bundled common list, then builds the window and queues one message box per rebuild.
 */
#include "config/ConfigInit.h"

#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/SystemMessage.h"
#include "common/kvOs.h"
#include "config/ConfigFrm.h"
#include "config/DatabaseError.h"
#include "ipc/Catalogue.h"
#include "ipc/RunAdmin.h"
#include "ipc/kvPrevInst.h"
#include "ipc/kvUserUtils.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "lang/LangWindowText.h"
#include "store/CommonList.h"
#include "store/Repair.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {

namespace {

// No window and no database yet: the user's own language.
void SelectStartLanguage() {
  // Language 0 means none is chosen yet; a language already selected is kept.
  if (lang::CurrentLanguage() == 0) lang::SelectLanguage(lang::DefaultLanguage());
}

}  // namespace

QString InitCaption() {
  SelectStartLanguage();
  return QStringLiteral("Sundrel - ") + QString::fromStdString(lang::LangText(106));
}

QString ElevationFailureText(const ipc::ElevationOutcome& outcome) {
  SelectStartLanguage();
  const auto extra = [](lang::ExtraText text) {
    const std::string_view s = lang::LangExtraText(text);
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  };
  const QString detail = QString::fromLocal8Bit(outcome.detail.c_str());
  switch (outcome.failure) {
    // Elevation worked: the empty text tells ConfigInitCheck to show nothing.
    case ipc::ElevationFailure::None:
      return {};
    case ipc::ElevationFailure::NotInstalled:
      return extra(lang::ExtraText::ElevationNotInstalled);
    case ipc::ElevationFailure::NoAgent:
      return extra(lang::ExtraText::ElevationNoAgent);
    case ipc::ElevationFailure::NoBus: {
      // pkexec's own (English) words only quoted, after what they mean.
      const std::string_view s = lang::LangWindowText(lang::WindowText::ElevationNoBus);
      QString text = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
      // The detail is added in quotes only when there is one, so an empty detail leaves no stray
      // quotes.
      if (!detail.isEmpty()) text += QStringLiteral(" \"") + detail + QLatin1Char('"');
      return text;
    }
    case ipc::ElevationFailure::NotAuthorized:
      return extra(lang::ExtraText::ElevationNotAuthorized);
    case ipc::ElevationFailure::Cancelled:
      return extra(lang::ExtraText::ElevationCancelled);
    // Other leaves the switch and gets the generic failure text, with the detail after a space
    // when present.
    case ipc::ElevationFailure::Other:
      break;
  }
  QString text = extra(lang::ExtraText::ElevationFailed);
  if (!detail.isEmpty()) text += QLatin1Char(' ') + detail;
  return text;
}

bool ConfigInitCheck(const QStringList& params) {
  std::vector<std::string> list;
  for (const QString& param : params) list.push_back(param.toStdString());
  // A running instance accepted the parameters, so this start ends.
  if (ipc::SendToPrevInstance(ipc::PrevInstName(ipc::kConfigInstancePipe), list)) return false;

  if (!ipc::CanManageServices()) {
    std::string errors;
    int exitCode = 0;
    // errno is cleared so that a failed start which sets no errno is reported as ENOENT rather
    // than as a leftover value.
    errno = 0;
    const bool started = ipc::RunAsAdmin(ipc::Elevation::Graphical, list, &exitCode, &errors);
    const int startError = started ? 0 : (errno != 0 ? errno : ENOENT);
    const QString text = ElevationFailureText(ipc::ClassifyElevation(startError, exitCode, errors));
    if (!text.isEmpty()) {
      // Also for a person who started the program from a terminal.
      std::fprintf(stderr, "SdrConfig: %s\n", text.toUtf8().constData());
      std::fflush(stderr);
      QMessageBox box(QMessageBox::Critical, InitCaption(), text);
      box.setObjectName(QStringLiteral("ElevationErrorBox"));
      box.setWindowFlag(Qt::WindowStaysOnTopHint);
      box.exec();
    }
    // Whether elevation worked or not, this start goes no further.
    return false;
  }

  const int index = CurrentOsIndex();
  // Any OS index outside the range from kMinGuiOsIndex to kMaxGuiOsIndex gets the warning and
  // stops the start.
  if (index < kMinGuiOsIndex || index > kMaxGuiOsIndex) {
    QMessageBox box(QMessageBox::Warning, InitCaption(), QString::fromUtf8(kUnsupportedOsText));
    box.setObjectName(QStringLiteral("UnsupportedOsBox"));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return false;
  }
  return true;
}

std::unique_ptr<TConfigForm> CreateConfigWindow(const QStringList& params, const ConfigHooks& hooks,
                                                QString& error) {
  error.clear();
  try {
    std::vector<store::repair::RebuildResult> rebuilds;
    {
      // Before the window's first-run seeding: a fresh installation seeds from the list
      // bundled with the programs.
      store::TSdrDataBase db(store::TableSet::All);
      rebuilds = store::repair::TakeRebuilds();
      for (const store::repair::RebuildResult& result : rebuilds) RecordRebuild(result, db);
      store::LoadBundledCommonList(db, store::BundledCommonListFile());
    }
    auto form = std::make_unique<TConfigForm>(params, hooks);
    // Said in the window's language once it shows.
    for (const store::repair::RebuildResult& result : rebuilds) {
      // A zero timer runs once the event loop turns, and it is dropped if the window is destroyed
      // first; the text is built now. The box is window-modal through open() and deletes itself on
      // close.
      QTimer::singleShot(0, form.get(), [window = form.get(), text = RebuildText(result)] {
        auto* box = new QMessageBox(QMessageBox::Critical, window->windowTitle(), text,
                                    QMessageBox::Ok, window);
        box->setObjectName(QStringLiteral("DatabaseRebuiltBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
      });
    }
    return form;
  } catch (const std::exception& e) {
    // A throw from the seeding database or from the window constructor ends here: a null window
    // and a prefixed message.
    error = QStringLiteral("OpenDatabase: ") + QString::fromUtf8(e.what());
    return nullptr;
  }
}

}  // namespace sdr::config
