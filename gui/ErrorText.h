#pragma once
// A failure the system reported (an errno value), said in the window's language: the
// system's own text would be in the system's language, not the window's. Failures people
// meet have their own words; any other is named by its number and symbol (EBADF), which
// read the same in every language.

#include <QString>

namespace sdr::gui {

QString SystemErrorText(int error);

}  // namespace sdr::gui
