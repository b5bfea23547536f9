#include "gui/TimeText.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "common/DateTime.h"

namespace sdr::gui {
namespace {

// Grids and exports turn thousands of records into text: the locale's formats and the
// local offset are looked up once, not once per cell (each lookup of the offset reads
// the system's zone file again).
struct TextCache {
  QLocale locale{QLocale::c()};
  bool formatsRead = false;
  QString dateFormat;
  QString timeFormat;
  QByteArray zone;            // TZ when the offset was read
  qint64 offsetQuarter = -1;  // the quarter hour of UTC the offset below is valid in
  int offsetSeconds = 0;
};

// Zones change their offset at whole quarter hours of UTC.
constexpr qint64 kQuarterMs = 15 * 60 * 1000;

int LocalOffsetSeconds(TextCache& cache, qint64 unixMs) {
  const qint64 quarter = unixMs >= 0 ? unixMs / kQuarterMs : (unixMs - kQuarterMs + 1) / kQuarterMs;
  const QByteArray zone = qgetenv("TZ");
  if (quarter != cache.offsetQuarter || zone != cache.zone) {
    cache.zone = zone;
    cache.offsetSeconds = QDateTime::fromMSecsSinceEpoch(unixMs).offsetFromUtc();
    cache.offsetQuarter = quarter;
  }
  return cache.offsetSeconds;
}

}  // namespace

QString LocalTimeText(double utc) {
  thread_local TextCache cache;
  const QLocale locale;
  if (!cache.formatsRead || locale != cache.locale) {
    static const QRegularExpression zoneName(QStringLiteral("\\s*\\(?t+\\)?"));
    cache.locale = locale;
    cache.dateFormat = locale.dateFormat(QLocale::ShortFormat);
    cache.timeFormat = locale.timeFormat(QLocale::LongFormat).remove(zoneName).trimmed();
    cache.formatsRead = true;
  }
  const qint64 unixMs = UnixMsFromDateTime(utc);
  // The local wall-clock time, formatted without another look at the zone.
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch(unixMs + LocalOffsetSeconds(cache, unixMs) * 1000LL, Qt::UTC);
  return locale.toString(local.date(), cache.dateFormat) + QLatin1Char(' ') +
         locale.toString(local.time(), cache.timeFormat);
}

}  // namespace sdr::gui
