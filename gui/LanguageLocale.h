#pragma once
// The locale of the window's chosen language (1 to 9), for dates and numbers the window
// formats itself: the system's locale may be of another language.

#include <QLocale>

namespace sdr::gui {

QLocale LanguageLocale(int number);
// Of the current language.
QLocale CurrentLanguageLocale();

}  // namespace sdr::gui
