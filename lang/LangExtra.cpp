#include "lang/LangExtra.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "lang/LangCheck.h"
#include "lang/LangUnit.h"

namespace sdr::lang {
namespace {

using ExtraTable = std::array<std::string_view, kExtraTextCount>;

// Language number n is entry n - 1, as in the nine tables.
// clang-format off
constexpr std::array<ExtraTable, kLanguageCount> kExtra = {{
    {"Activating the system's time service (systemd-timesyncd) stops the Sundrel Service: only one service may set the clock, and their units conflict.",
     "Neither ufw nor firewalld is active on this system."},
    {"Das Aktivieren des systemeigenen Zeitdienstes (systemd-timesyncd) beendet den Sundrel-Dienst: Nur ein Dienst darf die Uhr stellen, und ihre Units schließen sich gegenseitig aus.",
     "Auf diesem System ist weder ufw noch firewalld aktiv."},
    {"Al activar el servicio de hora del sistema (systemd-timesyncd) se detiene el Servicio Sundrel: solo un servicio puede ajustar el reloj y sus unidades son incompatibles.",
     "En este sistema no está activo ni ufw ni firewalld."},
    {"Activer le service de temps du système (systemd-timesyncd) arrête le Service Sundrel\u00a0: un seul service peut régler l’horloge, et leurs unités sont incompatibles.",
     "Ni ufw ni firewalld n’est actif sur ce système."},
    {"L’attivazione del servizio ora del sistema (systemd-timesyncd) arresta il Servizio Sundrel: solo un servizio può impostare l’orologio e le loro unità sono in conflitto.",
     "Su questo sistema non è attivo né ufw né firewalld."},
    {"Включение системной службы времени (systemd-timesyncd) останавливает службу Sundrel: устанавливать часы может только одна служба, и их юниты конфликтуют.",
     "В этой системе не активен ни ufw, ни firewalld."},
    {"システムの時刻サービス（systemd-timesyncd）を有効にすると、Sundrelサービスは停止します。時計を設定できるサービスは1つだけで、両者のユニットは競合します。",
     "このシステムでは ufw も firewalld も有効になっていません。"},
    {"启用系统的时间服务（systemd-timesyncd）会停止 Sundrel 服务：只能有一个服务设置时钟，且两者的单元互相冲突。",
     "此系统上 ufw 和 firewalld 均未启用。"},
    {"시스템 시간 서비스(systemd-timesyncd)를 활성화하면 Sundrel 서비스가 중지됩니다. 시계는 하나의 서비스만 설정할 수 있으며 두 유닛은 서로 충돌합니다.",
     "이 시스템에서는 ufw와 firewalld가 모두 활성화되어 있지 않습니다."},
}};
// clang-format on

// The rules of the tables: non-empty, one line, no '%'.
constexpr bool Sound() {
  for (const ExtraTable& table : kExtra) {
    for (std::string_view text : table) {
      if (text.empty() || detail::CountOf(text, "\n") != 0 || detail::CountOf(text, "\r") != 0 ||
          detail::CountOf(text, "%") != 0) {
        return false;
      }
    }
  }
  return true;
}
static_assert(Sound(), "an extra text is empty or malformed");

}  // namespace

std::string_view ExtraTextOf(int number, ExtraText text) {
  if (number < 1 || number > kLanguageCount) {
    throw std::out_of_range("language number " + std::to_string(number) + " is outside 1 to 9");
  }
  return kExtra[static_cast<std::size_t>(number - 1)][static_cast<std::size_t>(text)];
}

std::string_view LangExtraText(ExtraText text) {
  const int current = CurrentLanguage();
  return ExtraTextOf(current == 0 ? kLangEnglish : current, text);
}

}  // namespace sdr::lang
