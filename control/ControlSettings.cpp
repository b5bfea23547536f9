#include "control/ControlSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QTextStream>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/Paths.h"
#include "common/SettingsKeys.h"
#include "lang/LangUnit.h"

namespace sdr::control {
namespace {

QString KeyName(const settings::Key& key) {
  return QString::fromLatin1(key.name.data(), static_cast<qsizetype>(key.name.size()));
}

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = MakeTable();

QString ConfigHome() {
  return QString::fromStdString(paths::UserConfigHome().string());
}

bool EnsureFolderOf(const QString& file) {
  const QString folder = QFileInfo(file).absolutePath();
  if (QDir().mkpath(folder)) return true;
  if (errno == 0) errno = EACCES;
  return false;
}

// A small INI reader and writer of our own: every read goes to the file (no cache that
// could miss an edit made within the same second), and a write keeps every other line.
std::optional<QString> ReadValue(const QString& iniPath, const QString& key) {
  QFile file(iniPath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  bool inSection = false;
  for (const QString& raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inSection = line.compare(QStringLiteral("[Settings]"), Qt::CaseInsensitive) == 0;
    } else if (inSection) {
      const qsizetype eq = line.indexOf(QLatin1Char('='));
      if (eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0) {
        return line.mid(eq + 1).trimmed();
      }
    }
  }
  return std::nullopt;
}

bool WriteValue(const QString& iniPath, const QString& key, const QString& value) {
  QStringList lines;
  {
    QFile file(iniPath);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
      while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.removeLast();
    }
  }
  const QString entry = key + QLatin1Char('=') + value;
  qsizetype sectionAt = -1;
  qsizetype sectionEnd = lines.size();
  bool done = false;
  for (qsizetype i = 0; i < lines.size() && !done; ++i) {
    const QString line = lines[i].trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      if (sectionAt >= 0) {
        sectionEnd = i;
        break;
      }
      if (line.compare(QStringLiteral("[Settings]"), Qt::CaseInsensitive) == 0) sectionAt = i;
    } else if (sectionAt >= 0) {
      const qsizetype eq = line.indexOf(QLatin1Char('='));
      if (eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0) {
        lines[i] = entry;
        done = true;
      }
    }
  }
  if (!done) {
    if (sectionAt < 0) {
      lines << QStringLiteral("[Settings]") << entry;
    } else {
      // After the section's last non-empty line.
      qsizetype at = sectionEnd;
      while (at - 1 > sectionAt && lines[at - 1].trimmed().isEmpty()) --at;
      lines.insert(at, entry);
    }
  }
  QSaveFile file(iniPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    if (errno == 0) errno = EACCES;
    return false;
  }
  file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
  if (!file.commit()) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

// The keys of a desktop entry's "[Desktop Entry]" group (the first value of each key
// wins); nullopt when the file cannot be read or has no such group.
std::optional<QHash<QString, QString>> ReadDesktopEntry(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  QHash<QString, QString> keys;
  bool seen = false;
  bool inEntry = false;
  for (const QString& raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QStringLiteral("[Desktop Entry]");
      seen = seen || inEntry;
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (!inEntry || eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    if (!keys.contains(key)) keys.insert(key, line.mid(eq + 1).trimmed());
  }
  if (!seen) return std::nullopt;
  return keys;
}

// Booleans as the session managers read them: "true" or "1", "false" or "0".
bool IsTrue(const QString& value) {
  return value == QStringLiteral("true") || value == QStringLiteral("1");
}
bool IsFalse(const QString& value) {
  return value == QStringLiteral("false") || value == QStringLiteral("0");
}

// Whether the session starts an entry: not when it is Hidden (the same as deleted, and
// it masks the entries of that name in less important folders), nor when GNOME's own
// switch is off.
bool Enabled(const QHash<QString, QString>& keys) {
  return !IsTrue(keys.value(QStringLiteral("Hidden"))) &&
         !IsFalse(keys.value(QStringLiteral("X-GNOME-Autostart-enabled")));
}

}  // namespace

std::uint32_t NameCrc32(std::string_view bytes) {
  std::uint32_t crc = 0;
  for (const char ch : bytes) {
    crc = kCrcTable[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

QString CurrentUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return QString::fromLocal8Bit(found->pw_name);
  }
  return QStringLiteral("Unknown");
}

QString IniFileName(const QString& userName) {
  const QByteArray utf8 = userName.toUtf8();
  const std::uint32_t crc =
      NameCrc32(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  return QString::number(crc, 16).toUpper().rightJustified(4, QLatin1Char('0')) +
         QStringLiteral(".ini");
}

QString IniFilePath() {
  return ConfigHome() + QStringLiteral("/sundrel/") + IniFileName(CurrentUserName());
}

int ReadLanguage(const QString& iniPath) {
  bool ok = false;
  const int value =
      ReadValue(iniPath, KeyName(settings::keys::TrayLanguage)).value_or(QString()).toInt(&ok);
  if (!ok || value < 1 || value > lang::kLanguageCount) return lang::DefaultLanguage();
  return value;
}

bool WriteLanguage(const QString& iniPath, int language) {
  errno = 0;
  if (!EnsureFolderOf(iniPath)) return false;
  return WriteValue(iniPath, KeyName(settings::keys::TrayLanguage), QString::number(language));
}

bool ReadBalloon(const QString& iniPath) {
  const auto value = ReadValue(iniPath, KeyName(settings::keys::Balloon));
  return !value || *value == QStringLiteral("1");
}

bool WriteBalloon(const QString& iniPath, bool on) {
  errno = 0;
  // The folder is made here too: an option the user set must not vanish unsaved.
  if (!EnsureFolderOf(iniPath)) return false;
  return WriteValue(iniPath, KeyName(settings::keys::Balloon),
                    on ? QStringLiteral("1") : QStringLiteral("0"));
}

QString AutostartFilePath() {
  return ConfigHome() + QStringLiteral("/autostart/sundrel-control.desktop");
}

QString AutostartExec(const QString& executable) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = false;
  for (const QChar c : executable) quote = quote || reserved.contains(c);
  QString escaped;
  for (const QChar c : executable) {
    if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                  c == QLatin1Char('\\'))) {
      escaped += QLatin1Char('\\');
    }
    // "%" starts a field code in Exec; a literal one is written twice.
    if (c == QLatin1Char('%')) escaped += QLatin1Char('%');
    escaped += c;
  }
  if (!quote) return escaped + QStringLiteral(" starthidden");
  return QLatin1Char('"') + escaped + QStringLiteral("\" starthidden");
}

QStringList SystemAutostartFilePaths() {
  // Each absolute folder of $XDG_CONFIG_DIRS in order; unset or empty means /etc/xdg.
  // Relative entries are invalid and skipped, as the base-directory rules ask.
  QStringList folders;
  const QString list = qEnvironmentVariable("XDG_CONFIG_DIRS");
  for (const QString& folder : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if (folder.startsWith(QLatin1Char('/'))) folders << folder;
  }
  if (folders.isEmpty()) folders << QStringLiteral("/etc/xdg");
  QStringList files;
  for (const QString& folder : folders) {
    const std::filesystem::path below =
        paths::Root() / std::filesystem::path(folder.toStdString()).relative_path();
    files << QDir::cleanPath(QString::fromStdString(below.string()) +
                             QStringLiteral("/autostart/sundrel-control.desktop"));
  }
  files.removeDuplicates();
  return files;
}

bool IsAutostartOn(const QString& executable) {
  // Only the entry in the most important folder counts: the user's own, else the first
  // system one. The user's entry is ours and starts this executable only when its Exec
  // is exactly ours; the system entry is the package's and starts the Control-Center
  // whatever path it names.
  if (QFileInfo::exists(AutostartFilePath())) {
    const auto user = ReadDesktopEntry(AutostartFilePath());
    return user && Enabled(*user) &&
           user->value(QStringLiteral("Exec")) == AutostartExec(executable);
  }
  for (const QString& path : SystemAutostartFilePaths()) {
    if (!QFileInfo::exists(path)) continue;
    const auto system = ReadDesktopEntry(path);
    return system && Enabled(*system);
  }
  return false;
}

bool SetAutostart(const QString& executable, bool on) {
  const QString path = AutostartFilePath();
  // Removing our entry is not enough while a system entry of that name exists: it would
  // start the program again. An entry of ours marked Hidden masks it.
  bool systemEntry = false;
  for (const QString& system : SystemAutostartFilePaths()) {
    systemEntry = systemEntry || QFileInfo::exists(system);
  }
  if (!on && !systemEntry) return !QFile::exists(path) || QFile::remove(path);
  if (!EnsureFolderOf(path)) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
  QTextStream out(&file);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Sundrel\n"
      << "Comment=Sundrel Control Center\n"
      << "Exec=" << AutostartExec(executable) << "\n"
      << "Terminal=false\n";
  if (!on) out << "Hidden=true\n";
  out << "X-GNOME-Autostart-enabled=" << (on ? "true" : "false") << "\n";
  out.flush();
  return file.commit();
}

}  // namespace sdr::control
