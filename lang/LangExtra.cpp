/*
 * Holds the extra texts as one row per language, in language order, with a compile-time check of
 * every text. Callers look a text up by its enum value and a language number from 1 to
 * kLanguageCount. A current language of 0 falls back to English.
 */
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
     "Neither ufw nor firewalld is active on this system.",
     "A password is set. Type a new one to replace it.",
     "The Sundrel Service is not running. Start it on the Service page of the configuration.",
     "This program is not installed:",
     "The configuration needs administrator rights, but pkexec is not installed. Install the package pkexec, or start SdrConfig as root.",
     "The configuration needs administrator rights, but no polkit authentication agent runs in this session. Start one, or start SdrConfig as root.",
     "Administrator rights were refused: this user is not an administrator.",
     "The request for administrator rights was cancelled.",
     "The configuration could not be started with administrator rights:",
     "The state of the service is unknown:",
     "The database file is in use by another program, such as a Sundrel Service started by hand. Stop that program first, then try again."},
    {"Das Aktivieren des systemeigenen Zeitdienstes (systemd-timesyncd) beendet den Sundrel-Dienst: Nur ein Dienst darf die Uhr stellen, und ihre Units schließen sich gegenseitig aus.",
     "Auf diesem System ist weder ufw noch firewalld aktiv.",
     "Ein Passwort ist gesetzt. Geben Sie ein neues ein, um es zu ersetzen.",
     "Der Sundrel-Dienst läuft nicht. Starten Sie ihn auf der Seite Dienst der Konfiguration.",
     "Dieses Programm ist nicht installiert:",
     "Die Konfiguration benötigt Administratorrechte, aber pkexec ist nicht installiert. Installieren Sie das Paket pkexec oder starten Sie SdrConfig als root.",
     "Die Konfiguration benötigt Administratorrechte, aber in dieser Sitzung läuft kein polkit-Authentifizierungsagent. Starten Sie einen oder starten Sie SdrConfig als root.",
     "Administratorrechte wurden verweigert: Dieser Benutzer ist kein Administrator.",
     "Die Anforderung von Administratorrechten wurde abgebrochen.",
     "Die Konfiguration konnte nicht mit Administratorrechten gestartet werden:",
     "Der Zustand des Dienstes ist unbekannt:",
     "Die Datenbankdatei wird von einem anderen Programm verwendet, etwa einem von Hand gestarteten Sundrel-Dienst. Beenden Sie dieses Programm zuerst und versuchen Sie es dann erneut."},
    {"Al activar el servicio de hora del sistema (systemd-timesyncd) se detiene el Servicio Sundrel: solo un servicio puede ajustar el reloj y sus unidades son incompatibles.",
     "En este sistema no está activo ni ufw ni firewalld.",
     "Hay una contraseña establecida. Escriba una nueva para reemplazarla.",
     "El Servicio Sundrel no está en ejecución. Inícielo en la página Servicio de la configuración.",
     "Este programa no está instalado:",
     "La configuración necesita derechos de administrador, pero pkexec no está instalado. Instale el paquete pkexec o inicie SdrConfig como root.",
     "La configuración necesita derechos de administrador, pero no hay ningún agente de autenticación de polkit en esta sesión. Inicie uno o inicie SdrConfig como root.",
     "Se denegaron los derechos de administrador: este usuario no es administrador.",
     "Se canceló la solicitud de derechos de administrador.",
     "No se pudo iniciar la configuración con derechos de administrador:",
     "El estado del servicio es desconocido:",
     "El archivo de base de datos está en uso por otro programa, por ejemplo un Servicio Sundrel iniciado a mano. Detenga primero ese programa y vuelva a intentarlo."},
    {"Activer le service de temps du système (systemd-timesyncd) arrête le Service Sundrel\u00a0: un seul service peut régler l’horloge, et leurs unités sont incompatibles.",
     "Ni ufw ni firewalld n’est actif sur ce système.",
     "Un mot de passe est défini. Saisissez-en un nouveau pour le remplacer.",
     "Le Service Sundrel n’est pas en cours d’exécution. Démarrez-le sur la page Service de la configuration.",
     "Ce programme n’est pas installé\u00a0:",
     "La configuration nécessite les droits d’administrateur, mais pkexec n’est pas installé. Installez le paquet pkexec ou démarrez SdrConfig en tant que root.",
     "La configuration nécessite les droits d’administrateur, mais aucun agent d’authentification polkit ne tourne dans cette session. Démarrez-en un ou démarrez SdrConfig en tant que root.",
     "Les droits d’administrateur ont été refusés\u00a0: cet utilisateur n’est pas administrateur.",
     "La demande de droits d’administrateur a été annulée.",
     "La configuration n’a pas pu être démarrée avec les droits d’administrateur\u00a0:",
     "L’état du service est inconnu\u00a0:",
     "Le fichier de base de données est utilisé par un autre programme, par exemple un Service Sundrel démarré à la main. Arrêtez d’abord ce programme, puis réessayez."},
    {"L’attivazione del servizio ora del sistema (systemd-timesyncd) arresta il Servizio Sundrel: solo un servizio può impostare l’orologio e le loro unità sono in conflitto.",
     "Su questo sistema non è attivo né ufw né firewalld.",
     "È impostata una password. Digitarne una nuova per sostituirla.",
     "Il Servizio Sundrel non è in esecuzione. Avviarlo nella pagina Servizio della configurazione.",
     "Questo programma non è installato:",
     "La configurazione richiede diritti di amministratore, ma pkexec non è installato. Installare il pacchetto pkexec o avviare SdrConfig come root.",
     "La configurazione richiede diritti di amministratore, ma in questa sessione non è attivo alcun agente di autenticazione polkit. Avviarne uno o avviare SdrConfig come root.",
     "I diritti di amministratore sono stati negati: questo utente non è un amministratore.",
     "La richiesta dei diritti di amministratore è stata annullata.",
     "Non è stato possibile avviare la configurazione con diritti di amministratore:",
     "Lo stato del servizio è sconosciuto:",
     "Il file del database è in uso da un altro programma, ad esempio un Servizio Sundrel avviato a mano. Arrestare prima quel programma, poi riprovare."},
    {"Включение системной службы времени (systemd-timesyncd) останавливает службу Sundrel: устанавливать часы может только одна служба, и их юниты конфликтуют.",
     "В этой системе не активен ни ufw, ни firewalld.",
     "Пароль задан. Введите новый, чтобы заменить его.",
     "Служба Sundrel не запущена. Запустите её на странице «Служба» в конфигурации.",
     "Эта программа не установлена:",
     "Для конфигурации нужны права администратора, но pkexec не установлен. Установите пакет pkexec или запустите SdrConfig от имени root.",
     "Для конфигурации нужны права администратора, но в этом сеансе не работает агент аутентификации polkit. Запустите его или запустите SdrConfig от имени root.",
     "В правах администратора отказано: этот пользователь не является администратором.",
     "Запрос прав администратора отменён.",
     "Не удалось запустить конфигурацию с правами администратора:",
     "Состояние службы неизвестно:",
     "Файл базы данных используется другой программой, например службой Sundrel, запущенной вручную. Сначала остановите эту программу, затем повторите попытку."},
    {"システムの時刻サービス（systemd-timesyncd）を有効にすると、Sundrelサービスは停止します。時計を設定できるサービスは1つだけで、両者のユニットは競合します。",
     "このシステムでは ufw も firewalld も有効になっていません。",
     "パスワードが設定されています。置き換えるには新しいパスワードを入力してください。",
     "Sundrelサービスは実行されていません。構成のサービスページで開始してください。",
     "このプログラムはインストールされていません:",
     "構成には管理者権限が必要ですが、pkexec がインストールされていません。pkexec パッケージをインストールするか、SdrConfig を root で起動してください。",
     "構成には管理者権限が必要ですが、このセッションでは polkit 認証エージェントが動作していません。エージェントを起動するか、SdrConfig を root で起動してください。",
     "管理者権限が拒否されました。このユーザーは管理者ではありません。",
     "管理者権限の要求はキャンセルされました。",
     "構成を管理者権限で起動できませんでした:",
     "サービスの状態は不明です:",
     "データベースファイルは別のプログラム（手動で起動した Sundrel サービスなど）が使用中です。先にそのプログラムを停止してから、もう一度実行してください。"},
    {"启用系统的时间服务（systemd-timesyncd）会停止 Sundrel 服务：只能有一个服务设置时钟，且两者的单元互相冲突。",
     "此系统上 ufw 和 firewalld 均未启用。",
     "已设置密码。输入新密码即可替换。",
     "Sundrel 服务未运行。请在配置的“服务”页面中启动它。",
     "此程序未安装：",
     "配置需要管理员权限，但未安装 pkexec。请安装 pkexec 软件包，或以 root 身份启动 SdrConfig。",
     "配置需要管理员权限，但此会话中没有运行 polkit 身份验证代理。请启动一个代理，或以 root 身份启动 SdrConfig。",
     "管理员权限被拒绝：此用户不是管理员。",
     "管理员权限请求已取消。",
     "无法以管理员权限启动配置：",
     "服务状态未知：",
     "数据库文件正被另一个程序使用，例如手动启动的 Sundrel 服务。请先停止该程序，然后重试。"},
    {"시스템 시간 서비스(systemd-timesyncd)를 활성화하면 Sundrel 서비스가 중지됩니다. 시계는 하나의 서비스만 설정할 수 있으며 두 유닛은 서로 충돌합니다.",
     "이 시스템에서는 ufw와 firewalld가 모두 활성화되어 있지 않습니다.",
     "암호가 설정되어 있습니다. 바꾸려면 새 암호를 입력하십시오.",
     "Sundrel 서비스가 실행되고 있지 않습니다. 구성의 서비스 페이지에서 시작하십시오.",
     "이 프로그램이 설치되어 있지 않습니다:",
     "구성에는 관리자 권한이 필요하지만 pkexec가 설치되어 있지 않습니다. pkexec 패키지를 설치하거나 SdrConfig를 root로 시작하십시오.",
     "구성에는 관리자 권한이 필요하지만 이 세션에서 polkit 인증 에이전트가 실행되고 있지 않습니다. 에이전트를 시작하거나 SdrConfig를 root로 시작하십시오.",
     "관리자 권한이 거부되었습니다. 이 사용자는 관리자가 아닙니다.",
     "관리자 권한 요청이 취소되었습니다.",
     "관리자 권한으로 구성을 시작할 수 없습니다:",
     "서비스 상태를 알 수 없습니다:",
     "데이터베이스 파일을 다른 프로그램(예: 수동으로 시작한 Sundrel 서비스)이 사용 중입니다. 먼저 해당 프로그램을 중지한 다음 다시 시도하십시오."},
}};
// clang-format on

// The rules of the tables: non-empty, one line, no '%'.
constexpr bool Sound() {
  // Run at compile time through the static_assert below, so a text that breaks the rules stops the
  // build instead of reaching a user.
  for (const ExtraTable& table : kExtra) {
    for (std::string_view text : table) {
      // The extra texts are single lines with no '%' at all, so none of them can be taken for a
      // format string.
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

// Language numbers are 1-based: number 3 selects row kExtra[2].
std::string_view ExtraTextOf(int number, ExtraText text) {
  // Any number outside 1 to kLanguageCount throws std::out_of_range.
  if (number < 1 || number > kLanguageCount) {
    throw std::out_of_range("language number " + std::to_string(number) + " is outside 1 to 9");
  }
  // The enum value is the column index, so the enum's order must match the order of the texts in
  // every row.
  return kExtra[static_cast<std::size_t>(number - 1)][static_cast<std::size_t>(text)];
}

std::string_view LangExtraText(ExtraText text) {
  // CurrentLanguage gives 0 before any language is selected; that case falls back to kLangEnglish,
  // and any other value goes to the range check in ExtraTextOf.
  const int current = CurrentLanguage();
  return ExtraTextOf(current == 0 ? kLangEnglish : current, text);
}

}  // namespace sdr::lang
