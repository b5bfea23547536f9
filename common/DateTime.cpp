/*
 * Converts between date-time numbers and Unix milliseconds by a shift of 25569 days, and between
 * milliseconds and calendar fields through whole-day counts from 1970-01-01. Decoding rounds to
 * the nearest millisecond before splitting days from the time of day, and encoding ends in the
 * same millisecond conversion.
 */
#include "common/DateTime.h"

#include <cmath>

namespace sdr {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so no earlier month's position depends on
  // the year; era is the 400-year cycle of 146097 days, floored for negative years.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // era*146097 + doe counts days from 0000-03-01, and 719468 moves zero to 1970-01-01: y 1969, era
  // 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

}  // namespace

TDateTime DateTimeFromUnixMs(std::int64_t unixMs) {
  return kUnixEpochDateTime + static_cast<double>(unixMs) / kMsPerDay;
}

std::int64_t UnixMsFromDateTime(TDateTime value) {
  return static_cast<std::int64_t>(std::llround((value - kUnixEpochDateTime) * kMsPerDay));
}

DateTimeFields DecodeDateTime(TDateTime value) {
  const std::int64_t ms = UnixMsFromDateTime(value);
  // Division truncates toward zero, so negative times are floored by hand: ms -1 gives day -1 and
  // rest 86399999, that is 1969-12-31 23:59:59.999.
  std::int64_t days = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  DateTimeFields f;
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(rest / 3600000);
  f.minute = static_cast<int>(rest / 60000 % 60);
  f.second = static_cast<int>(rest / 1000 % 60);
  f.millisecond = static_cast<int>(rest % 1000);
  return f;
}

TDateTime EncodeDateTime(const DateTimeFields& f) {
  const std::int64_t days =
      DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // Fields are added as plain counts without range checks, so minute 90 carries into the next
  // hour.
  const std::int64_t ms = days * 86400000 + f.hour * 3600000LL + f.minute * 60000LL +
                          f.second * 1000LL + f.millisecond;
  return DateTimeFromUnixMs(ms);
}

}  // namespace sdr
