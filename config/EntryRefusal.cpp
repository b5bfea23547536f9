/*
 * Maps each server-entry refusal to the window's own text through the extra-text table, converting
 * the UTF-8 view to a QString.
 */
#include "config/EntryRefusal.h"

namespace sdr::config {

QString ExtraText(lang::ExtraText text) {
  const std::string_view t = lang::LangExtraText(text);
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

QString WindowRefusalText(store::ServerRefusal refusal) {
  switch (refusal) {
    case store::ServerRefusal::EmptyServer:
      return ExtraText(lang::ExtraText::RefusedEmptyServer);
    case store::ServerRefusal::ServerTooLong:
      return ExtraText(lang::ExtraText::RefusedServerTooLong);
    case store::ServerRefusal::PortOutOfRange:
      return ExtraText(lang::ExtraText::RefusedPort);
    case store::ServerRefusal::StratumOutOfRange:
      return ExtraText(lang::ExtraText::RefusedStratum);
    case store::ServerRefusal::CountryTooLong:
      return ExtraText(lang::ExtraText::RefusedCountryTooLong);
    // InvalidText, and any value outside the listed cases, ends at the invalid-text message after
    // the switch.
    case store::ServerRefusal::InvalidText:
      break;
  }
  return ExtraText(lang::ExtraText::RefusedInvalidText);
}

}  // namespace sdr::config
