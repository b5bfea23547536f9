/*
 * Launches a sibling program detached, preferring an executable in the running program's directory
 * over the search path. Failure comes back as text: the localized missing-program phrase plus the
 * name, or the system error plus the path.
 */
#include "gui/StartProgram.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>

#include "gui/ErrorText.h"
#include "lang/LangExtra.h"

namespace sdr::gui {

QString StartProgram(const QString& program, const QStringList& args) {
  const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + program;
  const QString path =
      QFileInfo(beside).isExecutable() ? beside : QStandardPaths::findExecutable(program);
  if (path.isEmpty()) {
    const std::string_view missing = lang::LangExtraText(lang::ExtraText::ProgramMissing);
    return QString::fromUtf8(missing.data(), static_cast<qsizetype>(missing.size())) +
           QLatin1Char(' ') + program;
  }
  QProcess process;
  process.setProgram(path);
  process.setArguments(args);
  // Cleared so that only an error set by this start is reported. EIO is used when none was set.
  errno = 0;
  if (!process.startDetached()) {
    const int error = errno != 0 ? errno : EIO;
    return SystemErrorText(error) + QLatin1Char(' ') + path;
  }
  return {};
}

}  // namespace sdr::gui
