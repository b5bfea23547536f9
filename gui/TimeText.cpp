#include "gui/TimeText.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "common/DateTime.h"

namespace sdr::gui {

QString LocalTimeText(double utc) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(UnixMsFromDateTime(utc));
  const QLocale locale;
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  timeFormat.remove(QRegularExpression(QStringLiteral("\\s*\\(?t+\\)?")));
  return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(local.time(), timeFormat.trimmed());
}

}  // namespace sdr::gui
