/*
 * Builds the elevator's argument vector for this process's own executable and runs it, optionally
 * capturing the elevator's error output through a pipe while passing it on to this process's
 * stderr. RunAsAdmin waits for the child; ClassifyElevation turns the start error, exit code and
 * captured text into a failure kind, and ElevationMessage picks the prompt text by language.
 */
#include "ipc/RunAdmin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/SystemMessage.h"

// Declared here for posix_spawnp, so the child gets this process's environment.
extern char** environ;

namespace sdr::ipc {

std::vector<std::string> RunAsAdminArgv(Elevation how, const std::string& exe,
                                        const std::vector<std::string>& params) {
  std::vector<std::string> argv;
  if (how == Elevation::Console) {
    // "--": the program path is never taken for an option of sudo.
    argv = {"sudo", "--", exe};
  } else {
    // pkexec finds the polkit action (and its message) by the program path.
    argv = {"pkexec", exe};
  }
  // Parameters follow the program path as given, one element each.
  argv.insert(argv.end(), params.begin(), params.end());
  return argv;
}

namespace {

constexpr std::size_t kKeptErrors = 4096;

// Reads the child's error output until every writer has closed it, passing it on to our
// own and keeping the end of it.
void DrainErrors(int fd, std::string& kept) {
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file once every copy of the write end is closed; a read error also ends
    // the drain.
    if (n <= 0) return;
    const std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t done = 0; done < size;) {
      const ssize_t w = write(STDERR_FILENO, chunk + done, size - done);
      // A failed write to this process's stderr stops passing on this chunk, but the chunk is
      // still kept.
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    kept.append(chunk, size);
    // Only the last 4096 bytes stay: after 5000 bytes have arrived, the first 904 are dropped.
    if (kept.size() > kKeptErrors) kept.erase(0, kept.size() - kKeptErrors);
  }
}

std::string LastLine(std::string_view text) {
  // Trailing blanks are skipped first, so "x\nlast \n" yields "last"; all-blank text yields an
  // empty string.
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  const std::size_t begin = text.find_last_of('\n', end);
  return std::string(text.substr(begin == std::string_view::npos ? 0 : begin + 1,
                                 end + 1 - (begin == std::string_view::npos ? 0 : begin + 1)));
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

bool RunAsAdmin(Elevation how, const std::vector<std::string>& params, int* exitCode,
                std::string* errors) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  const std::vector<std::string> args = RunAsAdminArgv(how, exe.string(), params);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // The pipe exists only when errors are wanted; close-on-exec keeps its ends out of the child
  // except the write end duplicated onto stderr.
  if (errors != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errors != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t child = 0;
  // posix_spawnp looks the elevator up on PATH and returns an error number rather than setting
  // errno.
  const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (errors != nullptr) {
    // The parent's write end must be closed before draining, or read would never see end of file.
    close(pipeFds[1]);
    // Draining before waitpid keeps a child with much error output from blocking on a full pipe
    // while the parent waits.
    if (rc == 0) DrainErrors(pipeFds[0], *errors);
    close(pipeFds[0]);
  }
  if (rc != 0) {
    errno = rc;
    return false;
  }
  int status = 0;
  // Waits through signal interruptions; any other waitpid failure returns false with errno set.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child ended by a signal reports -1.
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

ElevationOutcome ClassifyElevation(int startError, int exitCode, std::string_view errors) {
  // ENOENT from the start is taken as the elevator not being found.
  if (startError == ENOENT) return {ElevationFailure::NotInstalled, {}};
  if (startError != 0) return {ElevationFailure::Other, SystemMessage(startError)};
  const std::string last = LastLine(errors);
  if (exitCode == 126) return {ElevationFailure::Cancelled, last};
  // Any exit code other than 126 and 127, zero included, is the elevated program's own, so no
  // failure.
  if (exitCode != 127) return {};
  // pkexec could not ask polkit: no system bus, or no polkit daemon on it.
  if (Contains(errors, "Error getting authority")) return {ElevationFailure::NoBus, last};
  if (Contains(errors, "authentication agent")) return {ElevationFailure::NoAgent, last};
  if (Contains(errors, "Not authorized")) return {ElevationFailure::NotAuthorized, last};
  return {ElevationFailure::Other, last};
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
  // An identifier missing from the table falls through to English.
  for (const auto& [language, text] : kMessages) {
    if (language == primaryLanguage) return text;
  }
  return "To start the program you must have administrator privileges. Please specify an user with "
         "administrator privileges and the matching password.";
}

}  // namespace sdr::ipc
