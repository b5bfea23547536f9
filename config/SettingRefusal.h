#pragma once
// A setting the store refused, said in the window's language: what was wrong and, for a
// number out of range, what the setting takes.

#include <QString>

#include "common/SettingsKeys.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {

QString SettingRefusalText(const settings::Key& key, const store::SettingWrite& written);

}  // namespace sdr::config
