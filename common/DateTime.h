#pragma once
// Date-time numbers as every program stores and exchanges them: days since
// 1899-12-30 00:00 with the time of day as the fraction.

#include <cstdint>

namespace sdr {

using TDateTime = double;

// 1970-01-01 00:00 as a date-time number.
inline constexpr TDateTime kUnixEpochDateTime = 25569.0;
inline constexpr double kMsPerDay = 86400000.0;
inline constexpr double kSecondsPerDay = 86400.0;

// Milliseconds since the Unix epoch <-> date-time number (no time zone involved).
TDateTime DateTimeFromUnixMs(std::int64_t unixMs);
std::int64_t UnixMsFromDateTime(TDateTime value);

// Calendar fields of a date-time number, to the millisecond.
struct DateTimeFields {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

DateTimeFields DecodeDateTime(TDateTime value);
TDateTime EncodeDateTime(const DateTimeFields& fields);

}  // namespace sdr
