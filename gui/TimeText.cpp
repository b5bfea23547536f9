#include "gui/TimeText.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>
#include <vector>

#include "common/DateTime.h"

namespace sdr::gui {
namespace {

// One piece of a parsed time format.
enum class Piece {
  Text,
  Hour12,
  Hour12Padded,
  Hour24,
  Hour24Padded,
  Minute,
  MinutePadded,
  Second,
  SecondPadded,
  AmPmUpper,
  AmPmLower
};

struct TimePiece {
  Piece piece;
  std::string text;  // Piece::Text only
};

// Parses the fields a log time shows (hours, minutes, seconds, AM/PM and quoted or plain
// text) the way QLocale reads them. Returns false for anything else (milliseconds, a
// time-zone name, ...), and the caller leaves such a format to QLocale.
bool ParseTimeFormat(const QString& format, std::vector<TimePiece>& pieces) {
  pieces.clear();
  bool twelveHour = false;
  auto text = [&](const QString& t) {
    if (pieces.empty() || pieces.back().piece != Piece::Text) pieces.push_back({Piece::Text, {}});
    pieces.back().text += t.toStdString();
  };
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i];
    if (c == QLatin1Char('\'')) {
      // Quoted text; two quotes stand for one.
      if (i + 1 < format.size() && format[i + 1] == QLatin1Char('\'')) {
        text(QStringLiteral("'"));
        i += 2;
        continue;
      }
      QString quoted;
      ++i;
      for (;;) {
        if (i >= format.size()) return false;
        if (format[i] == QLatin1Char('\'')) {
          if (i + 1 < format.size() && format[i + 1] == QLatin1Char('\'')) {
            quoted += QLatin1Char('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        quoted += format[i++];
      }
      text(quoted);
      continue;
    }
    qsizetype repeat = 1;
    while (i + repeat < format.size() && format[i + repeat] == c) ++repeat;
    const char letter = c.toLatin1();
    if (letter == 'h' || letter == 'H' || letter == 'm' || letter == 's') {
      if (repeat > 2) return false;
      const bool padded = repeat == 2;
      Piece p = Piece::Text;
      if (letter == 'h') p = padded ? Piece::Hour12Padded : Piece::Hour12;
      if (letter == 'H') p = padded ? Piece::Hour24Padded : Piece::Hour24;
      if (letter == 'm') p = padded ? Piece::MinutePadded : Piece::Minute;
      if (letter == 's') p = padded ? Piece::SecondPadded : Piece::Second;
      pieces.push_back({p, {}});
      i += repeat;
    } else if (letter == 'A' || letter == 'a') {
      // "AP" and "A" upper case, "ap" and "a" lower case; mixed forms go to QLocale.
      const bool upper = letter == 'A';
      if (repeat > 1) return false;
      qsizetype used = 1;
      if (i + 1 < format.size() &&
          (format[i + 1] == QLatin1Char('p') || format[i + 1] == QLatin1Char('P'))) {
        if ((format[i + 1] == QLatin1Char('P')) != upper) return false;
        used = 2;
      }
      pieces.push_back({upper ? Piece::AmPmUpper : Piece::AmPmLower, {}});
      twelveHour = true;
      i += used;
    } else if (c.isLetter() || c.isDigit() || c.isSurrogate()) {
      return false;
    } else {
      text(QString(c));
      ++i;
    }
  }
  // Without AM/PM, 'h' is the 24-hour clock.
  if (!twelveHour) {
    for (TimePiece& p : pieces) {
      if (p.piece == Piece::Hour12) p.piece = Piece::Hour24;
      if (p.piece == Piece::Hour12Padded) p.piece = Piece::Hour24Padded;
    }
  }
  return true;
}

// Grids and exports turn thousands of records into text: the locale's formats and the
// local offset are looked up once, not once per cell (each lookup of the offset reads
// the system's zone file again), the date's text once per day, and the time format is
// parsed once.
struct TextCache {
  QLocale locale{QLocale::c()};
  bool formatsRead = false;
  QString dateFormat;
  QString timeFormat;
  bool fastTime = false;  // the time format parsed into `timePieces`
  std::vector<TimePiece> timePieces;
  std::string amUpper, pmUpper, amLower, pmLower;
  qint64 dateDay = INT64_MIN;  // the local day `dateText` is the text of
  std::string dateText;
  QByteArray zone;            // TZ when the offset was read
  qint64 offsetQuarter = -1;  // the quarter hour of UTC the offset below is valid in
  int offsetSeconds = 0;
};

// Zones change their offset at whole quarter hours of UTC.
constexpr qint64 kQuarterMs = 15 * 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
// The Julian day of 1970-01-01.
constexpr qint64 kUnixJulianDay = 2440588;

int LocalOffsetSeconds(TextCache& cache, qint64 unixMs) {
  const qint64 quarter = unixMs >= 0 ? unixMs / kQuarterMs : (unixMs - kQuarterMs + 1) / kQuarterMs;
  const QByteArray zone = qgetenv("TZ");
  if (quarter != cache.offsetQuarter || zone != cache.zone) {
    cache.zone = zone;
    cache.offsetSeconds = QDateTime::fromMSecsSinceEpoch(unixMs).offsetFromUtc();
    cache.offsetQuarter = quarter;
    cache.dateDay = INT64_MIN;
  }
  return cache.offsetSeconds;
}

TextCache& Cache() {
  thread_local TextCache cache;
  const QLocale locale;
  if (!cache.formatsRead || locale != cache.locale) {
    static const QRegularExpression zoneName(QStringLiteral("\\s*\\(?t+\\)?"));
    cache.locale = locale;
    cache.dateFormat = locale.dateFormat(QLocale::ShortFormat);
    cache.timeFormat = locale.timeFormat(QLocale::LongFormat).remove(zoneName).trimmed();
    // Numbers in other digits than 0-9 are left to QLocale.
    cache.fastTime = locale.zeroDigit() == QStringLiteral("0") &&
                     ParseTimeFormat(cache.timeFormat, cache.timePieces);
    cache.amUpper = locale.amText().toUpper().toStdString();
    cache.pmUpper = locale.pmText().toUpper().toStdString();
    cache.amLower = locale.amText().toLower().toStdString();
    cache.pmLower = locale.pmText().toLower().toStdString();
    cache.dateDay = INT64_MIN;
    cache.formatsRead = true;
  }
  return cache;
}

void AppendNumber(int value, bool padded, std::string& out) {
  if (padded || value >= 10) out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// `dateTime` in days since 1899-12-30; converted from UTC to local time when `toLocal`.
void AppendTimeText(double dateTime, bool toLocal, std::string& out) {
  TextCache& cache = Cache();
  const qint64 unixMs = UnixMsFromDateTime(dateTime);
  const qint64 localMs = unixMs + (toLocal ? LocalOffsetSeconds(cache, unixMs) * 1000LL : 0);
  const qint64 day = localMs >= 0 ? localMs / kDayMs : (localMs - kDayMs + 1) / kDayMs;
  const qint64 msOfDay = localMs - day * kDayMs;
  if (day != cache.dateDay) {
    cache.dateText =
        cache.locale.toString(QDate::fromJulianDay(day + kUnixJulianDay), cache.dateFormat)
            .toStdString();
    cache.dateDay = day;
  }
  out += cache.dateText;
  out += ' ';
  const int hour = static_cast<int>(msOfDay / 3600000);
  const int minute = static_cast<int>(msOfDay / 60000 % 60);
  const int second = static_cast<int>(msOfDay / 1000 % 60);
  if (!cache.fastTime) {
    out += cache.locale
               .toString(QTime(hour, minute, second, static_cast<int>(msOfDay % 1000)),
                         cache.timeFormat)
               .toStdString();
    return;
  }
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  for (const TimePiece& p : cache.timePieces) {
    switch (p.piece) {
      case Piece::Text:
        out += p.text;
        break;
      case Piece::Hour12:
      case Piece::Hour12Padded:
        AppendNumber(hour12, p.piece == Piece::Hour12Padded, out);
        break;
      case Piece::Hour24:
      case Piece::Hour24Padded:
        AppendNumber(hour, p.piece == Piece::Hour24Padded, out);
        break;
      case Piece::Minute:
      case Piece::MinutePadded:
        AppendNumber(minute, p.piece == Piece::MinutePadded, out);
        break;
      case Piece::Second:
      case Piece::SecondPadded:
        AppendNumber(second, p.piece == Piece::SecondPadded, out);
        break;
      case Piece::AmPmUpper:
        out += hour < 12 ? cache.amUpper : cache.pmUpper;
        break;
      case Piece::AmPmLower:
        out += hour < 12 ? cache.amLower : cache.pmLower;
        break;
    }
  }
}

}  // namespace

void AppendLocalTimeText(double utc, std::string& out) {
  AppendTimeText(utc, true, out);
}

bool AppendDateTimeText(double dateTime, std::string& out) {
  // The years 100 to 9999, as date-times are shown anywhere.
  if (!(dateTime >= -657434.0 && dateTime < 2958466.0)) return false;
  AppendTimeText(dateTime, false, out);
  return true;
}

QString LocalTimeText(double utc) {
  std::string text;
  AppendLocalTimeText(utc, text);
  return QString::fromStdString(text);
}

}  // namespace sdr::gui
