#include "service/SettingsChanges.h"

#include <functional>
#include <string_view>

#include "common/SettingsKeys.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

// Written by the service or kept by the window for itself: not an administrator's change.
bool Administered(const settings::Key& key) {
  for (std::string_view prefix : {"Last", "MainForm", "InitialDir", "InstallTime"}) {
    if (key.name.substr(0, prefix.size()) == prefix) return false;
  }
  return true;
}

// A value as a line shows it: control characters replaced, long texts cut.
std::string Shown(const std::string& value) {
  std::string shown;
  for (const char c : value.substr(0, 64)) {
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  if (value.size() > 64) shown += "...";
  return shown.empty() ? "\"\"" : shown;
}

}  // namespace

SettingsSnapshot ReadSettingsSnapshot(store::TSdrDataBase& db) {
  SettingsSnapshot snapshot;
  for (const settings::Key* key : settings::AllKeys()) {
    if (!Administered(*key)) continue;
    if (key->type == settings::Type::Secret) {
      // Compared as set or not, or by a hash of the value; never shown.
      snapshot[std::string(key->name)] =
          key == &settings::keys::ManualPassword
              ? (db.HasManualPassword() ? "set" : "not set")
              : std::to_string(std::hash<std::string>{}(db.ReadSocksPassword()));
      continue;
    }
    snapshot[std::string(key->name)] = db.ReadString(key->name, std::string(key->defaultText));
  }
  return snapshot;
}

std::string DescribeChanges(const SettingsSnapshot& before, const SettingsSnapshot& after) {
  std::string text;
  for (const auto& [name, value] : after) {
    const auto was = before.find(name);
    if (was != before.end() && was->second == value) continue;
    if (!text.empty()) text += ", ";
    const settings::Key* key = settings::FindKey(name);
    if (key != nullptr && key->type == settings::Type::Secret) {
      text += name + " changed";
    } else {
      const auto show = [key](const std::string& stored) {
        if (key != nullptr && key->type == settings::Type::Bool) {
          return std::string(stored == "0" || stored.empty() ? "false" : "true");
        }
        return Shown(stored);
      };
      text += name + " " + (was == before.end() ? std::string("(none)") : show(was->second)) +
              " -> " + show(value);
    }
  }
  return text.empty() ? "nothing changed" : text;
}

}  // namespace sdr::service
