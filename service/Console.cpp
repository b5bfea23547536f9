#include "service/Console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "service/LogEvent.h"

namespace sdr::service {
namespace {

constexpr char kEnter = 13;

// What the signal handler restores: a copy of the settings the raw terminal saved,
// valid while g_signalRestore is set.
termios g_signalSaved{};
volatile std::sig_atomic_t g_signalRestore = 0;

void RestoreAndReraise(int signal) {
  if (g_signalRestore != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_signalSaved);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

// Single keys, no echo, ENTER arriving as carriage return; output processing stays on
// so that line ends written by any thread still start a new line.
void RawTerminal::EnterKeyMode() const {
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

RawTerminal::RawTerminal() {
  if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
    haveSaved_ = true;
    g_signalSaved = saved_;
    g_signalRestore = 1;
    std::signal(SIGINT, RestoreAndReraise);
    std::signal(SIGTERM, RestoreAndReraise);
    std::signal(SIGHUP, RestoreAndReraise);
    EnterKeyMode();
  }
}

RawTerminal::~RawTerminal() {
  if (!haveSaved_) return;
  g_signalRestore = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

void ShowConsoleOptions(ServiceLog& log) {
  static const char* const kLines[] = {
      "Console options:",
      "\th\tPrints all options",
      "\tENTER\tExits console",
      "\ti\tInstalls service",
      "\tu\tUninstalls service",
      "\ta\tSet service start type automatically",
      "\tm\tSet service start type manually",
      "\tr\tStarts service",
      "\ts\tStops service",
      "\tt\tStart synchronization",
      "\tv\tStart time server",
      "\to\tStop time server",
      "",
      "Command line options:",
      "\t-i\tInstalls service",
      "\t-u\tUninstalls service",
      "\t-r\tStarts service",
      "\t-s\tStops service",
      "",
  };
  for (const char* line : kLines) log.WriteLine(line);
}

char ReadConsoleKey() {
  for (;;) {
    char key = 0;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    if (n == 1) {
      if (key != 0) return key;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;  // end of input: the terminal went away
  }
}

std::string RawTerminal::ReadLine(const std::string& prompt) const {
  std::cout << prompt << std::flush;
  // Typing a line needs the terminal's own editing and echo.
  if (haveSaved_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  std::string line;
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n' && c != '\r') line.push_back(c);
  if (haveSaved_) EnterKeyMode();
  return line;
}

void RunConsole(const std::map<char, std::function<void()>>& actions, ServiceLog& log) {
  log.WriteLine("SUNDREL CONSOLE");
  log.WriteLine("******************");
  log.WriteLine("");
  ShowConsoleOptions(log);
  log.WriteLine("");
  log.WriteLine("");
  for (;;) {
    const char key = ReadConsoleKey();
    if (key == kEnter || key == 0) break;
    const auto action = actions.find(key);
    if (action != actions.end()) action->second();
  }
}

}  // namespace sdr::service
