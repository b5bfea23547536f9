// libFuzzer target of the tray program's INI reader: any file content (edited by hand,
// written by another version) gives a language of the table's range, or the default, and
// a balloon switch, without a crash.

#include <unistd.h>

#include <QString>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/SettingsKeys.h"
#include "control/ControlSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/sdr-ini-fuzz-" + std::to_string(::getpid()) + ".ini";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const QString ini = QString::fromStdString(path);
  const int language = sdr::control::ReadLanguage(ini);
  const auto& key = sdr::settings::keys::TrayLanguage;
  if (language < key.min || language > key.max) __builtin_trap();
  (void)sdr::control::ReadBalloon(ini);
  return 0;
}
