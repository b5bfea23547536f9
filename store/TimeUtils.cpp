#include "store/TimeUtils.h"

#include <cmath>
#include <ctime>

namespace sdr::store {
namespace {

// Offset of local time from UTC at the instant t, in seconds.
long OffsetAt(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// Dates the conversion leaves alone: not a number, or beyond any time-zone rule
// (and beyond what a time_t holds).
bool OutOfRange(TDateTime value) {
  return !std::isfinite(value) || std::fabs(value) > 1e7;
}

std::time_t WholeSeconds(TDateTime value) {
  return static_cast<std::time_t>(std::floor((value - kUnixEpochDateTime) * kSecondsPerDay));
}

}  // namespace

TDateTime UniversalToLocal(TDateTime utc) {
  if (OutOfRange(utc)) return utc;
  tzset();
  return utc + static_cast<double>(OffsetAt(WholeSeconds(utc))) / kSecondsPerDay;
}

TDateTime LocalToUniversal(TDateTime local) {
  if (OutOfRange(local)) return local;
  tzset();
  // The offset of a local time is the offset of the instant it names. Offsets
  // change at most once around a given day, so the offsets a day before and a day
  // after are the only candidates; a candidate fits when the instant it gives has
  // that very offset.
  const std::time_t wall = WholeSeconds(local);
  const long before = OffsetAt(wall - 86400);
  const long after = OffsetAt(wall + 86400);
  long offset = before;
  if (OffsetAt(wall - before) != before) {
    // Not a time read with the earlier offset: either the later offset applies, or
    // the local time was skipped and is read with the earlier one.
    if (OffsetAt(wall - after) == after) offset = after;
  }
  return local - static_cast<double>(offset) / kSecondsPerDay;
}

}  // namespace sdr::store
