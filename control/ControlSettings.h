#pragma once
// The Control-Center's own per-user options: an INI file named by the CRC-32 of the user
// name (section "Settings": "Language", "Balloon") and the XDG autostart entry that
// starts the program hidden at log-in.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string_view>

namespace sdr::control {

// CRC-32 with the reflected polynomial 0xEDB88320, initial value 0 and no final
// inversion (the file name of the options; "abc" gives 0xCA6598D0).
std::uint32_t NameCrc32(std::string_view bytes);

// The logged-on user's name, "Unknown" when the system cannot tell it.
QString CurrentUserName();

// Upper-case hexadecimal CRC-32 of the UTF-8 name, at least four digits, plus ".ini".
QString IniFileName(const QString& userName);

// <config home>/sundrel/<IniFileName(CurrentUserName())>.
QString IniFilePath();

// "Language": 1 to 9; anything else (missing, 0, 10, not a number) gives the user's
// default language.
int ReadLanguage(const QString& iniPath);
// Creates the folder first; false with errno when that or the write fails.
bool WriteLanguage(const QString& iniPath, int language);
// "Balloon": true unless the stored text is something other than "1"; missing: true.
bool ReadBalloon(const QString& iniPath);
bool WriteBalloon(const QString& iniPath, bool on);

// <config home>/autostart/sundrel-control.desktop
QString AutostartFilePath();
// The Exec value that starts this executable hidden: the path and " starthidden". A path
// with characters the desktop-entry format reserves is quoted, and "%" is doubled, so it
// still starts.
QString AutostartExec(const QString& executable);
// The system-wide entries of that name, most important first: autostart/
// sundrel-control.desktop in each folder of $XDG_CONFIG_DIRS (default /etc/xdg), below
// SUNDREL_ROOT when relocated. The user's entry overrides all of them.
QStringList SystemAutostartFilePaths();
// Whether the session starts the program: the user's entry, when it exists, decides
// (on only when enabled and its Exec is exactly AutostartExec(executable)); else the
// first system entry that exists (on unless it is Hidden or disabled); else off.
bool IsAutostartOn(const QString& executable);
// On: writes the user's entry. Off: removes it, or, while a system entry exists, writes
// it with Hidden=true so the system entry no longer starts the program. Failures are
// ignored by the caller (false).
bool SetAutostart(const QString& executable, bool on);

}  // namespace sdr::control
