#pragma once
// Stored times are UTC date-times; these convert with the time-zone rules that
// apply on the given date (daylight saving included), from the tz database of
// the process's TZ setting. Pure functions, any thread.

#include "common/DateTime.h"

namespace sdr::store {

// A local time that occurs twice (the hour repeated when daylight saving ends)
// is taken as its first occurrence; one that does not exist (the hour skipped
// when it begins) is read with the offset in force before the change.
TDateTime LocalToUniversal(TDateTime local);
TDateTime UniversalToLocal(TDateTime utc);

}  // namespace sdr::store
