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
     "Sheet without a title row; its first row was imported as a server:",
     "Sheet holding no server list, not imported:",
     "The database file is damaged and could not be read. Repair it on this page:",
     "the server is empty",
     "the server is longer than 255 characters",
     "the port is not a whole number from 1 to 65535",
     "the stratum is not a whole number from 1 to 15",
     "the country is longer than 255 characters",
     "the server or the country is not valid UTF-8 text or holds a NUL character",
     "the cell holds a formula without a stored result: open the workbook in a spreadsheet program and save it",
     "The answer holds no server list.",
     "These servers were not taken into the list:",
     "sheet",
     "row",
     "The server did not answer in time."},
    {"Das Aktivieren des systemeigenen Zeitdienstes (systemd-timesyncd) beendet den Sundrel-Dienst: Nur ein Dienst darf die Uhr stellen, und ihre Units schließen sich gegenseitig aus.",
     "Auf diesem System ist weder ufw noch firewalld aktiv.",
     "Tabellenblatt ohne Titelzeile; seine erste Zeile wurde als Server importiert:",
     "Tabellenblatt ohne Serverliste, nicht importiert:",
     "Die Datenbankdatei ist beschädigt und konnte nicht gelesen werden. Reparieren Sie sie auf dieser Seite:",
     "der Server ist leer",
     "der Server ist länger als 255 Zeichen",
     "der Port ist keine ganze Zahl von 1 bis 65535",
     "das Stratum ist keine ganze Zahl von 1 bis 15",
     "das Land ist länger als 255 Zeichen",
     "Server oder Land sind kein gültiger UTF-8-Text oder enthalten ein NUL-Zeichen",
     "die Zelle enthält eine Formel ohne gespeichertes Ergebnis: Öffnen Sie die Arbeitsmappe in einer Tabellenkalkulation und speichern Sie sie",
     "Die Antwort enthält keine Serverliste.",
     "Diese Server wurden nicht in die Liste übernommen:",
     "Tabellenblatt",
     "Zeile",
     "Der Server hat nicht rechtzeitig geantwortet."},
    {"Al activar el servicio de hora del sistema (systemd-timesyncd) se detiene el Servicio Sundrel: solo un servicio puede ajustar el reloj y sus unidades son incompatibles.",
     "En este sistema no está activo ni ufw ni firewalld.",
     "Hoja sin fila de títulos; su primera fila se importó como servidor:",
     "Hoja sin lista de servidores, no importada:",
     "El archivo de la base de datos está dañado y no se pudo leer. Repárelo en esta página:",
     "el servidor está vacío",
     "el servidor tiene más de 255 caracteres",
     "el puerto no es un número entero de 1 a 65535",
     "el estrato no es un número entero de 1 a 15",
     "el país tiene más de 255 caracteres",
     "el servidor o el país no es texto UTF-8 válido o contiene un carácter NUL",
     "la celda contiene una fórmula sin resultado guardado: abra el libro en un programa de hojas de cálculo y guárdelo",
     "La respuesta no contiene ninguna lista de servidores.",
     "Estos servidores no se incorporaron a la lista:",
     "hoja",
     "fila",
     "El servidor no respondió a tiempo."},
    {"Activer le service de temps du système (systemd-timesyncd) arrête le Service Sundrel\u00a0: un seul service peut régler l’horloge, et leurs unités sont incompatibles.",
     "Ni ufw ni firewalld n’est actif sur ce système.",
     "Feuille sans ligne de titres\u00a0; sa première ligne a été importée comme serveur\u00a0:",
     "Feuille sans liste de serveurs, non importée\u00a0:",
     "Le fichier de la base de données est endommagé et n’a pas pu être lu. Réparez-le sur cette page\u00a0:",
     "le serveur est vide",
     "le serveur dépasse 255 caractères",
     "le port n’est pas un nombre entier de 1 à 65535",
     "la strate n’est pas un nombre entier de 1 à 15",
     "le pays dépasse 255 caractères",
     "le serveur ou le pays n’est pas un texte UTF-8 valide ou contient un caractère NUL",
     "la cellule contient une formule sans résultat enregistré\u00a0: ouvrez le classeur dans un tableur et enregistrez-le",
     "La réponse ne contient aucune liste de serveurs.",
     "Ces serveurs n’ont pas été repris dans la liste\u00a0:",
     "feuille",
     "ligne",
     "Le serveur n’a pas répondu à temps."},
    {"L’attivazione del servizio ora del sistema (systemd-timesyncd) arresta il Servizio Sundrel: solo un servizio può impostare l’orologio e le loro unità sono in conflitto.",
     "Su questo sistema non è attivo né ufw né firewalld.",
     "Foglio senza riga di intestazione; la sua prima riga è stata importata come server:",
     "Foglio senza elenco di server, non importato:",
     "Il file del database è danneggiato e non è stato possibile leggerlo. Riparalo in questa pagina:",
     "il server è vuoto",
     "il server supera i 255 caratteri",
     "la porta non è un numero intero da 1 a 65535",
     "lo strato non è un numero intero da 1 a 15",
     "il paese supera i 255 caratteri",
     "il server o il paese non è un testo UTF-8 valido o contiene un carattere NUL",
     "la cella contiene una formula senza risultato memorizzato: apri la cartella di lavoro in un foglio di calcolo e salvala",
     "La risposta non contiene alcun elenco di server.",
     "Questi server non sono stati inseriti nell’elenco:",
     "foglio",
     "riga",
     "Il server non ha risposto in tempo."},
    {"Включение системной службы времени (systemd-timesyncd) останавливает службу Sundrel: устанавливать часы может только одна служба, и их юниты конфликтуют.",
     "В этой системе не активен ни ufw, ни firewalld.",
     "Лист без строки заголовков; его первая строка импортирована как сервер:",
     "Лист без списка серверов не импортирован:",
     "Файл базы данных повреждён и не может быть прочитан. Восстановите его на этой странице:",
     "сервер не указан",
     "имя сервера длиннее 255 символов",
     "порт не является целым числом от 1 до 65535",
     "страта не является целым числом от 1 до 15",
     "страна длиннее 255 символов",
     "сервер или страна не являются корректным текстом UTF-8 или содержат символ NUL",
     "ячейка содержит формулу без сохранённого результата: откройте книгу в табличном редакторе и сохраните её",
     "Ответ не содержит списка серверов.",
     "Эти серверы не были добавлены в список:",
     "лист",
     "строка",
     "Сервер не ответил вовремя."},
    {"システムの時刻サービス（systemd-timesyncd）を有効にすると、Sundrelサービスは停止します。時計を設定できるサービスは1つだけで、両者のユニットは競合します。",
     "このシステムでは ufw も firewalld も有効になっていません。",
     "タイトル行のないシートです。最初の行をサーバーとしてインポートしました:",
     "サーバーリストのないシートはインポートされませんでした:",
     "データベースファイルが破損しているため読み取れませんでした。次のページで修復してください:",
     "サーバーが空です",
     "サーバーが255文字を超えています",
     "ポートが1から65535までの整数ではありません",
     "ストラタムが1から15までの整数ではありません",
     "国が255文字を超えています",
     "サーバーまたは国が有効なUTF-8テキストではないか、NUL文字を含んでいます",
     "セルに保存された結果のない数式があります。表計算ソフトでブックを開いて保存してください",
     "応答にサーバーリストが含まれていません。",
     "次のサーバーはリストに取り込まれませんでした:",
     "シート",
     "行",
     "サーバーが時間内に応答しませんでした。"},
    {"启用系统的时间服务（systemd-timesyncd）会停止 Sundrel 服务：只能有一个服务设置时钟，且两者的单元互相冲突。",
     "此系统上 ufw 和 firewalld 均未启用。",
     "工作表没有标题行；其第一行已作为服务器导入：",
     "工作表不含服务器列表，未导入：",
     "数据库文件已损坏，无法读取。请在此页面修复：",
     "服务器为空",
     "服务器超过 255 个字符",
     "端口不是 1 到 65535 之间的整数",
     "层级不是 1 到 15 之间的整数",
     "国家超过 255 个字符",
     "服务器或国家不是有效的 UTF-8 文本或包含 NUL 字符",
     "单元格包含没有保存结果的公式：请在电子表格程序中打开并保存该工作簿",
     "应答中没有服务器列表。",
     "以下服务器未加入列表：",
     "工作表",
     "行",
     "服务器未及时应答。"},
    {"시스템 시간 서비스(systemd-timesyncd)를 활성화하면 Sundrel 서비스가 중지됩니다. 시계는 하나의 서비스만 설정할 수 있으며 두 유닛은 서로 충돌합니다.",
     "이 시스템에서는 ufw와 firewalld가 모두 활성화되어 있지 않습니다.",
     "제목 행이 없는 시트입니다. 첫 행을 서버로 가져왔습니다:",
     "서버 목록이 없는 시트는 가져오지 않았습니다:",
     "데이터베이스 파일이 손상되어 읽을 수 없습니다. 다음 페이지에서 복구하십시오:",
     "서버가 비어 있습니다",
     "서버가 255자를 초과합니다",
     "포트가 1에서 65535 사이의 정수가 아닙니다",
     "계층이 1에서 15 사이의 정수가 아닙니다",
     "국가가 255자를 초과합니다",
     "서버 또는 국가가 올바른 UTF-8 텍스트가 아니거나 NUL 문자를 포함합니다",
     "셀에 저장된 결과가 없는 수식이 있습니다. 스프레드시트 프로그램에서 통합 문서를 열어 저장하십시오",
     "응답에 서버 목록이 없습니다.",
     "다음 서버는 목록에 추가되지 않았습니다:",
     "시트",
     "행",
     "서버가 제시간에 응답하지 않았습니다."},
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
