#pragma once
// Every setting of the system, once: its name, type, default and range, and the
// named event a program sets after writing it. The service, the configuration
// program, the command line and the tray program read this one table; nothing
// else spells a key, a default or a range.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sdr::settings {

enum class Type {
  Text,
  Integer,
  Float,  // also date-times (days since 1899-12-30)
  Bool,
  Secret,  // never read back in the clear; see the store's secret operations
};

// Where a program stores the value.
enum class Home {
  Database,  // table Config of the shared database
  TrayIni,   // the tray program's own file, per user
};

// The named event to set after a write, so the service takes the change.
enum class Signal {
  None,
  StatusChanged,
  StatusChangedWhenAuto,  // only while automatic synchronization is on
  ServerSettingsChanged,
};

struct Key {
  std::string_view name;
  Type type;
  // The value a reader passes when the key is missing, in the stored text form.
  // Empty for a text whose default depends on the machine (the system country).
  std::string_view defaultText;
  std::int64_t min = 0;  // integers and numbers: the range a writer accepts (min <= max)
  std::int64_t max = 0;
  Signal signal = Signal::None;
  Home home = Home::Database;

  std::int32_t DefaultInteger() const;
  double DefaultFloat() const;
  bool DefaultBool() const;
  bool HasRange() const {
    return (type == Type::Integer || type == Type::Float) && min <= max && (min != 0 || max != 0);
  }
};

namespace keys {
#define SDR_KEY(name, ...)    \
  inline constexpr Key name { \
#name, __VA_ARGS__        \
  }
SDR_KEY(AutoDeleteLogs, Type::Integer, "365", 1, 999999999);
SDR_KEY(AutoSynchronize, Type::Bool, "-1", 0, 0, Signal::StatusChanged);
SDR_KEY(CheckForConnection, Type::Bool, "0");
SDR_KEY(CommonCountry, Type::Text, "");
SDR_KEY(CommonServerTime, Type::Integer, "0", 0, 2147483647);
SDR_KEY(ConnectionTimeout, Type::Integer, "5000", 1000, 60000);
SDR_KEY(InitialDir, Type::Text, "");
SDR_KEY(InstallTime, Type::Float, "0");
SDR_KEY(Language, Type::Integer, "0", 1, 9);
// How the last synchronization corrected the clock: "stepped" or "slewed".
SDR_KEY(LastCorrection, Type::Text, "");
SDR_KEY(LastDelay, Type::Float, "0");
SDR_KEY(LastError, Type::Text, "");
SDR_KEY(LastEventLogTime, Type::Float, "0");
SDR_KEY(LastOffset, Type::Float, "0");
// The last run's result code (-1 before the first) and its stratum, for the status command.
SDR_KEY(LastResult, Type::Integer, "-1");
SDR_KEY(LastServer, Type::Text, "");
SDR_KEY(LastServerLogTime, Type::Float, "0");
SDR_KEY(LastStratum, Type::Integer, "0");
SDR_KEY(LastSynchronized, Type::Float, "0");
SDR_KEY(LastTimeLogTime, Type::Float, "0");
SDR_KEY(MainFormHeight, Type::Integer, "0");
SDR_KEY(MainFormLeft, Type::Integer, "-1");
SDR_KEY(MainFormTop, Type::Integer, "0");
SDR_KEY(MainFormWidth, Type::Integer, "0");
SDR_KEY(MainFormWindowState, Type::Integer, "0", 0, 2);
SDR_KEY(ManualPassword, Type::Secret, "");
// The own server's limit per source address, as chronyd's `ratelimit`: interval is log2 of
// the average seconds between answered requests of one source, burst how many are answered
// back to back, leak log2 of how many limited requests one is answered anyway.
SDR_KEY(OwnNtpRateBurst, Type::Integer, "8", 1, 255, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpRateInterval, Type::Integer, "3", -19, 12, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpRateLeak, Type::Integer, "2", 1, 8, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpRateLimit, Type::Bool, "-1", 0, 0, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpServerBind, Type::Text, "0.0.0.0", 0, 0, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpServerPort, Type::Integer, "123", 1, 65535, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpStratum, Type::Integer, "3", 1, 15, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpUseIPv4, Type::Bool, "-1", 0, 0, Signal::ServerSettingsChanged);
SDR_KEY(OwnNtpUseIPv6, Type::Bool, "0", 0, 0, Signal::ServerSettingsChanged);
SDR_KEY(PreferIP4, Type::Bool, "-1");
SDR_KEY(PrivateCountry, Type::Text, "");
// Upper bound of the server log; past it the oldest records go first.
SDR_KEY(ServerLogMaxRecords, Type::Integer, "10000000", 10000, 2000000000);
SDR_KEY(ServerListType, Type::Integer, "0", 0, 1);
SDR_KEY(SocksPassword, Type::Secret, "");
SDR_KEY(SocksServerName, Type::Text, "");
SDR_KEY(SocksServerPort, Type::Integer, "1080", 1, 65535);
SDR_KEY(SocksType, Type::Integer, "0", 0, 1);
SDR_KEY(SocksUsername, Type::Text, "");
SDR_KEY(Stratum, Type::Integer, "0", 0, 2);
// Offsets below this many seconds are slewed by the kernel; larger ones are stepped.
// 0 steps every correction.
SDR_KEY(StepThreshold, Type::Float, "0.128", 0, 86400);
SDR_KEY(SynchronizeInterval, Type::Integer, "60", 5, 999999999, Signal::StatusChangedWhenAuto);
// The maker's web server for the common list and new versions: an https address.
SDR_KEY(UpdateHost, Type::Text, "https://www.sundrel.example");
// A PEM file of extra certificate authorities trusted for that server, beside the system's.
SDR_KEY(UpdateCaFile, Type::Text, "");
SDR_KEY(UseNtpServer, Type::Bool, "-1", 0, 0, Signal::ServerSettingsChanged);
SDR_KEY(UseSocks, Type::Bool, "0");
// The tray program's own per-user settings.
SDR_KEY(Balloon, Type::Bool, "1", 0, 0, Signal::None, Home::TrayIni);
#undef SDR_KEY
inline constexpr Key TrayLanguage{"Language", Type::Integer, "0",          1,
                                  9,          Signal::None,  Home::TrayIni};
}  // namespace keys

// Every key of the database, in name order.
std::span<const Key* const> AllKeys();
// The database key of that name, matched without regard to letter case.
const Key* FindKey(std::string_view name);

// Why a value is not taken: it does not read as the key's type, lies outside its range,
// is a secret (those have operations of their own), or is longer than a setting holds.
enum class Refusal { None, Type, Range, Secret, TooLong };

// Checks a value given as text by a person or another program against the key's
// type and range. Returns the stored text form of the value, or nothing with a
// message that names the key and what it accepts.
struct Checked {
  std::optional<std::string> stored;
  std::string error;
  Refusal refusal = Refusal::None;
};
Checked CheckValue(const Key& key, std::string_view text);

}  // namespace sdr::settings
