#pragma once
// A failure the system reported (an errno value), said in the window's language: the
// system's own text would be in the system's language, not the window's. Failures people
// meet have their own words; any other is named by its number and symbol (EBADF), which
// read the same in every language.

#include <QString>

#include "platform/ServiceControl.h"

namespace sdr::gui {

QString SystemErrorText(int error);

// A failed service operation in the window's language: what could not be done, why, and
// what to do; systemctl's own words (in the system's language) only as the quoted detail.
// Step Query has no lead line.
QString ServiceFaultText(const platform::ServiceFault& fault);

}  // namespace sdr::gui
