#include "gui/ErrorText.h"

#include <cerrno>
#include <cstring>

#include "lang/LangExtra.h"

namespace sdr::gui {
namespace {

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
  const char* symbol = strerrorname_np(error);
  return Extra(lang::ExtraText::SystemErrorOther) + QLatin1Char(' ') +
         (symbol != nullptr ? QString::fromLatin1(symbol) + QStringLiteral(" (%1)").arg(error)
                            : QString::number(error));
}

}  // namespace sdr::gui
