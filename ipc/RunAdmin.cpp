#include "ipc/RunAdmin.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

extern char** environ;

namespace sdr::ipc {

std::vector<std::string> RunAsAdminArgv(Elevation how, const std::string& exe,
                                        std::string_view firstParam) {
  std::vector<std::string> argv;
  if (how == Elevation::Console) {
    // "--": the program path is never taken for an option of sudo.
    argv = {"sudo", "--", exe};
  } else {
    // pkexec finds the polkit action (and its message) by the program path.
    argv = {"pkexec", exe};
  }
  if (!firstParam.empty()) argv.emplace_back(firstParam);
  return argv;
}

bool RunAsAdmin(Elevation how, std::string_view firstParam, int* exitCode) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  const std::vector<std::string> args = RunAsAdminArgv(how, exe.string(), firstParam);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  if (how == Elevation::Graphical) return true;  // the started copy is independent
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

std::string_view ElevationMessage(int primaryLanguage) {
  static constexpr std::pair<int, std::string_view> kMessages[] = {
      {4, "要启动程序，您必须具有管理员权限。 请指定具有管理员权限和匹配密码的用户。"},
      {7,
       "Zum starten des Programms benötigen Sie Administratorrechte. Bitte geben Sie ein "
       "Administratoraccount mit dem dazugehörigen Passwort an."},
      {10,
       "Para iniciar el programa necesita derechos de administrador. Por favor, inicie sesión con "
       "una cuenta de administrador y la contraseña correspondiente."},
      {12,
       "Vous devez disposer des droits d'administrateur pour démarrer le programme. Entrez un "
       "compte d'administrateur avec le mot de passe correspondant."},
      {16,
       "Per l’avvio del programma dovete avere diritti di amministratore. Vi preghiamo di inserire "
       "l’account amministratore con relativa password."},
      {17,
       "コントロールセンターの開始には管理者権限が必要です。対応するパスワードを持つ管理者アカウン"
       "トを特定してください。"},
      {18,
       "프로그램을 시작하려면 관리자 권한이 있어야합니다. 관리자 권한과 일치하는 암호를 가진 "
       "사용자를 지정하십시오."},
      {25,
       "Для запуска программа необходимо наличие прав администратора. Пожалуйста, укажите аккаунт "
       "администратора с соответствующим паролем."},
  };
  for (const auto& [language, text] : kMessages) {
    if (language == primaryLanguage) return text;
  }
  return "To start the program you must have administrator privileges. Please specify an user with "
         "administrator privileges and the matching password.";
}

}  // namespace sdr::ipc
