#pragma once
// A stored UTC date-time as the user reads it: local time, the locale's short date and
// long time format (without the time-zone name Qt's long format adds).

#include <QString>
#include <string>

namespace sdr::gui {

QString LocalTimeText(double utc);
// The same text in UTF-8, appended to `out`: for exports that turn many records into text
// without a detour through QString.
void AppendLocalTimeText(double utc, std::string& out);
// A date-time shown as it is stored, without conversion (times that are local already), in
// the same formats. False, and nothing appended, outside the years 100 to 9999.
bool AppendDateTimeText(double dateTime, std::string& out);

}  // namespace sdr::gui
