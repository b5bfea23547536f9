/*
 * Turns errno values and service faults into text in the window's language. SystemErrorText groups
 * common errno values into three phrases and names any other by its symbol and number.
 * ServiceFaultText builds a lead line from the failed step and a reason line from the kind of
 * failure, and uses SystemErrorText for the errno parts. It joins the two with a newline, or
 * returns whichever one is not empty.
 */
#include "gui/ErrorText.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "lang/LangExtra.h"

namespace sdr::gui {
namespace {

// Builds the string from the view's data and size only, so the view need not end in zero.
QString Extra(lang::ExtraText text) {
  const std::string_view value = lang::LangExtraText(text);
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace

QString SystemErrorText(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return Extra(lang::ExtraText::SystemErrorAccess);
    case ETIMEDOUT:
    case EAGAIN:
      return Extra(lang::ExtraText::SystemErrorNoAnswer);
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case EBADMSG:
    case EPROTO:
      return Extra(lang::ExtraText::SystemErrorBroken);
    default:
      break;
  }
  // strerrorname_np gives null for a number it does not know. EBADF gives "EBADF (9)" on Linux,
  // while an unknown number gives only the number.
  const char* symbol = strerrorname_np(error);
  return Extra(lang::ExtraText::SystemErrorOther) + QLatin1Char(' ') +
         (symbol != nullptr ? QString::fromLatin1(symbol) + QStringLiteral(" (%1)").arg(error)
                            : QString::number(error));
}

QString ServiceFaultText(const platform::ServiceFault& fault) {
  using lang::ExtraText;
  using platform::ServiceFailure;
  using platform::ServiceStep;
  QString lead;
  switch (fault.step) {
    case ServiceStep::Install:
      lead = Extra(ExtraText::ServiceInstallFailed);
      break;
    case ServiceStep::Uninstall:
      lead = Extra(ExtraText::ServiceUninstallFailed);
      break;
    case ServiceStep::StartType:
      lead = Extra(ExtraText::ServiceStartTypeFailed);
      break;
    case ServiceStep::Start:
      lead = Extra(ExtraText::ServiceStartFailed);
      break;
    case ServiceStep::Stop:
      lead = Extra(ExtraText::ServiceStopFailed);
      break;
    // Query gets no lead line, so its text is the reason alone.
    case ServiceStep::Query:
      break;
  }
  const QString detail = QString::fromStdString(fault.detail);
  QString why;
  switch (fault.failure) {
    case ServiceFailure::None:
      break;
    case ServiceFailure::NoManager:
      why = Extra(ExtraText::ServiceNoManager);
      // Only an errno other than zero and ENOENT is added after the no-manager phrase.
      if (fault.error != 0 && fault.error != ENOENT)
        why += QLatin1Char(' ') + SystemErrorText(fault.error);
      break;
    case ServiceFailure::NotInstalled:
      why = Extra(ExtraText::ServiceNotInstalled);
      break;
    case ServiceFailure::AlreadyInstalled:
      why = Extra(ExtraText::ServiceAlreadyInstalled);
      break;
    case ServiceFailure::PackageOwned:
      why = Extra(ExtraText::ServicePackageOwned);
      break;
    case ServiceFailure::AlreadyRunning:
      why = Extra(ExtraText::ServiceAlreadyRunning);
      break;
    case ServiceFailure::NotRunning:
      why = Extra(ExtraText::ServiceIsStopped);
      break;
    case ServiceFailure::BadProgramPath:
      why = Extra(ExtraText::ServiceBadProgramPath) + QLatin1Char(' ') + detail;
      break;
    case ServiceFailure::FileError:
      why = Extra(ExtraText::ServiceFileFailed) + QLatin1Char(' ') + detail + QLatin1Char('\n') +
            SystemErrorText(fault.error);
      break;
    case ServiceFailure::ToolFailed: {
      const QString tool = QString::fromStdString(fault.tool);
      if (fault.error == ENOENT) {
        // The tool itself is missing: systemctl is the manager; any other is named.
        why = fault.tool == "systemctl"
                  ? Extra(ExtraText::ServiceNoManager)
                  : Extra(lang::ExtraText::ProgramMissing) + QLatin1Char(' ') + tool;
      } else if (fault.error != 0) {
        // An errno from running the tool takes precedence over a timeout and over the exit status.
        why = tool + QStringLiteral(": ") + SystemErrorText(fault.error);
      } else if (fault.timedOut) {
        why = tool + QStringLiteral(": ") + Extra(ExtraText::SystemErrorNoAnswer);
      } else {
        // Its own words are the only account of what went wrong; they stand quoted, with
        // its exit code or signal, which read the same in every language.
        const char* signal = fault.signal != 0 ? sigabbrev_np(fault.signal) : nullptr;
        why = Extra(ExtraText::ServiceToolFailed) + QLatin1Char(' ') + tool +
              (signal != nullptr ? QStringLiteral(" (SIG%1)").arg(QString::fromLatin1(signal))
                                 : QStringLiteral(" (%1)").arg(fault.exitCode));
        if (!detail.isEmpty())
          why += QStringLiteral(": \u201c") + detail + QStringLiteral("\u201d");
      }
      break;
    }
  }
  // With failure None and step Query both are empty, and the result is an empty string.
  if (lead.isEmpty()) return why;
  if (why.isEmpty()) return lead;
  return lead + QLatin1Char('\n') + why;
}

}  // namespace sdr::gui
