#pragma once
// A stored UTC date-time as the user reads it: local time, the locale's short date and
// long time format (without the time-zone name Qt's long format adds).

#include <QString>

namespace sdr::gui {

QString LocalTimeText(double utc);

}  // namespace sdr::gui
