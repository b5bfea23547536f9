/*
 * Holds eleven texts per language for the history chart, the sparkline, the history grid and the
 * elevation message, in a constexpr table indexed by language number minus one and by the
 * WindowText enumerator. A compile-time check rejects any empty text and any text with a line
 * break or a percent sign. WindowTextOf picks by an explicit number; LangWindowText uses the
 * number SelectLanguage stored, with English while none is stored.
 */
#include "lang/LangWindowText.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "lang/LangCheck.h"
#include "lang/LangUnit.h"

namespace sdr::lang {
namespace {

using WindowTable = std::array<std::string_view, kWindowTextCount>;

// Language number n is entry n - 1, as in the nine tables.
// clang-format off
constexpr std::array<WindowTable, kLanguageCount> kWindow = {{
    {"Slewed",
     "Stepped",
     "Not recorded",
     "Failed run",
     "Records at this point:",
     "shown: the largest offset",
     "Offsets of the last 24 hours",
     "No synchronization in the last 24 hours",
     "stepped",
     "slewed",
     "The configuration needs administrator rights, but the polkit service or the system bus cannot be reached. Start them (systemctl start dbus polkit), or start SdrConfig as root. pkexec said:"},
    {"Allmählich",
     "Sofort gestellt",
     "Nicht erfasst",
     "Fehlgeschlagen",
     "Einträge an dieser Stelle:",
     "gezeigt: die größte Abweichung",
     "Abweichungen der letzten 24 Stunden",
     "Keine Synchronisation in den letzten 24 Stunden",
     "sofort gestellt",
     "allmählich",
     "Die Konfiguration benötigt Administratorrechte, aber der polkit-Dienst oder der Systembus ist nicht erreichbar. Starten Sie beide (systemctl start dbus polkit) oder starten Sie SdrConfig als root. pkexec meldete:"},
    {"Gradual",
     "De golpe",
     "No registrada",
     "Fallida",
     "Registros en este punto:",
     "se muestra: la mayor diferencia",
     "Diferencias de las últimas 24 horas",
     "Ninguna sincronización en las últimas 24 horas",
     "de golpe",
     "gradual",
     "La configuración necesita derechos de administrador, pero no se puede acceder al servicio polkit o al bus del sistema. Inícielos (systemctl start dbus polkit) o inicie SdrConfig como root. pkexec dijo:"},
    {"Progressif",
     "D’un coup",
     "Non enregistré",
     "Échec",
     "Enregistrements à cet endroit\u00a0:",
     "affiché\u00a0: le plus grand écart",
     "Écarts des dernières 24 heures",
     "Aucune synchronisation ces dernières 24 heures",
     "d’un coup",
     "progressif",
     "La configuration nécessite des droits d’administrateur, mais le service polkit ou le bus système est injoignable. Démarrez-les (systemctl start dbus polkit) ou lancez SdrConfig en tant que root. pkexec a répondu\u00a0:"},
    {"Graduale",
     "Di colpo",
     "Non registrata",
     "Non riuscita",
     "Record in questo punto:",
     "mostrato: la differenza maggiore",
     "Differenze delle ultime 24 ore",
     "Nessuna sincronizzazione nelle ultime 24 ore",
     "di colpo",
     "graduale",
     "La configurazione richiede i diritti di amministratore, ma il servizio polkit o il bus di sistema non è raggiungibile. Avviali (systemctl start dbus polkit) oppure avvia SdrConfig come root. pkexec ha risposto:"},
    {"Постепенно",
     "Сразу",
     "Не записано",
     "Сбой",
     "Записей в этой точке:",
     "показано: наибольшее смещение",
     "Смещения за последние 24 часа",
     "За последние 24 часа синхронизаций не было",
     "сразу",
     "постепенно",
     "Для настройки нужны права администратора, но служба polkit или системная шина недоступны. Запустите их (systemctl start dbus polkit) или запустите SdrConfig от имени root. Ответ pkexec:"},
    {"徐々に補正",
     "即座に補正",
     "記録なし",
     "同期失敗",
     "この点の記録数：",
     "表示：最大の時刻差",
     "過去24時間の時刻差",
     "過去24時間に同期はありません",
     "即座",
     "徐々",
     "設定には管理者権限が必要ですが、polkit サービスまたはシステムバスに接続できません。これらを起動する（systemctl start dbus polkit）か、SdrConfig を root として起動してください。pkexec の応答："},
    {"逐渐校正",
     "立即校正",
     "未记录",
     "同步失败",
     "此处的记录数：",
     "显示：最大的时间差",
     "过去 24 小时的时间差",
     "过去 24 小时内没有同步",
     "立即",
     "逐渐",
     "配置需要管理员权限，但无法连接 polkit 服务或系统总线。请启动它们（systemctl start dbus polkit），或以 root 身份启动 SdrConfig。pkexec 的回复："},
    {"점진적 보정",
     "즉시 보정",
     "기록 없음",
     "동기화 실패",
     "이 지점의 기록 수:",
     "표시: 가장 큰 시간 차이",
     "지난 24시간의 시간 차이",
     "지난 24시간 동안 동기화 없음",
     "즉시",
     "점진",
     "구성에는 관리자 권한이 필요하지만 polkit 서비스 또는 시스템 버스에 연결할 수 없습니다. 이를 시작하거나(systemctl start dbus polkit) SdrConfig를 root로 시작하십시오. pkexec의 응답:"},
}};
// clang-format on

// The rules of the tables: non-empty, one line, no '%'.
constexpr bool Sound() {
  // Every string of every row is checked. A row with one string too few leaves its last entry an
  // empty view, which fails here; a row with one too many does not compile at all.
  for (const WindowTable& table : kWindow) {
    for (std::string_view text : table) {
      // Both '\r' and '\n' count as a line break, so each text stays on one line whatever the line
      // ending.
      if (text.empty() || detail::CountOf(text, "\n") != 0 || detail::CountOf(text, "\r") != 0 ||
          detail::CountOf(text, "%") != 0) {
        return false;
      }
    }
  }
  return true;
}
// Evaluated by the compiler, so a malformed text stops the build instead of reaching a window.
static_assert(Sound(), "a window text is empty or malformed");

}  // namespace

std::string_view WindowTextOf(int number, WindowText text) {
  // Same range rule and message as LanguageAt, so callers see one kind of failure for a bad
  // language number.
  if (number < 1 || number > kLanguageCount) {
    throw std::out_of_range("language number " + std::to_string(number) + " is outside 1 to 9");
  }
  // The enumerator's value is the column: ChartOffsetSlewed is 0 and ElevationNoBus is 10, the
  // last of 11, so the enum and every row must list the texts in the same order.
  return kWindow[static_cast<std::size_t>(number - 1)][static_cast<std::size_t>(text)];
}

std::string_view LangWindowText(WindowText text) {
  const int current = CurrentLanguage();
  // CurrentLanguage gives 0 only before the first SelectLanguage, which never stores 0; mapping 0
  // to English keeps WindowTextOf from throwing in that window of time.
  return WindowTextOf(current == 0 ? kLangEnglish : current, text);
}

}  // namespace sdr::lang
