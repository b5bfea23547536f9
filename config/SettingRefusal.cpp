/*
 * Turns a setting write the store refused into a message in the window's language. A value out of
 * range gets the message followed by the key's minimum and maximum, e.g. "1 – 65535". Every other
 * refusal gets its own fixed text.
 */
#include "config/SettingRefusal.h"

#include <QLocale>

#include "lang/LangExtra.h"

namespace sdr::config {
namespace {

QString Extra(lang::ExtraText text) {
  const std::string_view value = lang::LangExtraText(text);
  // The size is passed explicitly, so the view needs no terminating null.
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace

QString SettingRefusalText(const settings::Key& key, const store::SettingWrite& written) {
  switch (written.refusal) {
    case settings::Refusal::Range: {
      QLocale locale;
      // Without group separators, 65535 is not shown as "65,535" in locales that group digits.
      locale.setNumberOptions(QLocale::OmitGroupSeparator);
      return Extra(lang::ExtraText::SettingRefusedRange) + QLatin1Char(' ') +
             locale.toString(static_cast<qlonglong>(key.min)) + QStringLiteral(" – ") +
             locale.toString(static_cast<qlonglong>(key.max));
    }
    case settings::Refusal::Secret:
      return Extra(lang::ExtraText::SettingRefusedSecret);
    case settings::Refusal::TooLong:
      return Extra(lang::ExtraText::SettingRefusedTooLong);
    case settings::Refusal::Type:
    // Type, None and any value outside these cases all fall through to the type message.
    case settings::Refusal::None:
      break;
  }
  return Extra(lang::ExtraText::SettingRefusedType);
}

}  // namespace sdr::config
