#pragma once
// The window's words for what the one check of a server entry refuses, and the other
// texts of the list pages that only this system says, in the window's language.

#include <QString>

#include "lang/LangExtra.h"
#include "store/ServerEntry.h"

namespace sdr::config {

QString ExtraText(lang::ExtraText text);
QString WindowRefusalText(store::ServerRefusal refusal);

}  // namespace sdr::config
