/*
 * Answers switches and checks the display before Qt starts. PlatformStartGuard then holds Qt's
 * messages in file-level globals shared with the plain-function handler. End restores the previous
 * handler, replays what was held and releases EarlyStart's display.
 */
#include "gui/ProgramStart.h"

#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Version.h"
#include "gui/DisplayCheck.h"

namespace sdr::gui {

namespace {

int UsageError(const char* program, const char* usage, const char* argument) {
  std::fprintf(stderr, "%s: unknown option %s\nUsage: %s %s\nTry '%s --help'.\n", program, argument,
               program, usage, program);
  return 2;
}

struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};

// The message handler is a plain function: the guard's state lives here, one guard at a time.
const char* guardedProgram = nullptr;
std::vector<HeldMessage> heldMessages;
// The display EarlyStart opened, until Qt has opened its own.
DisplayCheck checkedDisplay;

void GuardHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    // The category and the text are kept in owned copies, because they are replayed after this
    // call returns.
    heldMessages.push_back(
        {type, QByteArray(context.category != nullptr ? context.category : ""), text});
    return;
  }
  // The last warning names the display ("could not connect to display :99"); Qt's own
  // fatal text is several lines of advice.
  QString why = text.section(QLatin1Char('\n'), 0, 0);
  // The newest held warning or worse names the cause. Without one, the first line of the fatal
  // text is used.
  for (auto it = heldMessages.rbegin(); it != heldMessages.rend(); ++it) {
    if (it->type != QtDebugMsg && it->type != QtInfoMsg) {
      why = it->text.section(QLatin1Char('\n'), 0, 0);
      break;
    }
  }
  std::fprintf(stderr, "%s: cannot open the display (%s)\n", guardedProgram,
               why.toLocal8Bit().constData());
  std::fflush(stderr);
  // _exit ends the program at once, skipping destructors and atexit handlers, so Qt's abort after
  // the fatal message never happens.
  _exit(1);
}

}  // namespace

int EarlyStart(const char* program, const char* usage, int argc, char** argv) {
  // Switches are read left to right and the first decisive one wins: "--help --bogus" prints help,
  // "--bogus --help" is a usage error, and a lone "-" passes as a word.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage: %s %s\n", program, usage);
      std::printf("  -h, --help     show this help and exit\n");
      std::printf("      --version  show the version and exit\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", program, SDR_VERSION);
      return 0;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0') return UsageError(program, usage, argv[i]);
  }
  checkedDisplay = CheckDisplay();
  if (!checkedDisplay.usable) {
    std::fprintf(stderr, "%s: %s\n", program, checkedDisplay.why.c_str());
    return 1;
  }
  return -1;
}

PlatformStartGuard::PlatformStartGuard(const char* program) : active_(true) {
  guardedProgram = program;
  heldMessages.clear();
  previous_ = qInstallMessageHandler(GuardHandler);
}

PlatformStartGuard::~PlatformStartGuard() {
  End();
}

void PlatformStartGuard::End() {
  if (!active_) return;
  active_ = false;
  checkedDisplay = {};
  // The previous handler goes back first, so the replay reaches it rather than GuardHandler. The
  // swap empties the global list before the replay.
  qInstallMessageHandler(previous_);
  std::vector<HeldMessage> held;
  held.swap(heldMessages);
  for (const HeldMessage& message : held) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
    qt_message_output(message.type, context, message.text);
  }
}

}  // namespace sdr::gui
