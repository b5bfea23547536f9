#pragma once
// The interactive console: a one-key menu on the terminal the program was started
// from. Keys are read one at a time in raw mode; the prompts read whole lines.

#include <termios.h>

#include <functional>
#include <map>
#include <string>

namespace sdr::service {

class ServiceLog;

// Prints the option list.
void ShowConsoleOptions(ServiceLog& log);

// Waits for the next key and returns its character; 0 when the terminal is gone.
char ReadConsoleKey();

// Prints the banner and the options, then runs one action per key until ENTER.
// Keys without an action are ignored.
void RunConsole(const std::map<char, std::function<void()>>& actions, ServiceLog& log);

// Puts the terminal on standard input into single-key mode for its lifetime and
// restores it afterwards, also when the program is ended by a signal (the signal
// handler's copy of the saved settings is the one thing of the console that is global).
class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Writes the prompt without a line end and reads one line typed by the user, with the
  // terminal's own editing and echo.
  std::string ReadLine(const std::string& prompt) const;

 private:
  void EnterKeyMode() const;

  termios saved_{};
  bool haveSaved_ = false;
};

}  // namespace sdr::service
