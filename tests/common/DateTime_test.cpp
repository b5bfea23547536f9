/*
 * Checks the conversion between calendar fields and day-count date-times, and between date-times
 * and Unix milliseconds. A date-time counts days from 1899-12-30, and its fraction is the time of
 * day. Each table row is also decoded back to its fields.
 */
#include "common/DateTime.h"

#include <gtest/gtest.h>

namespace sdr {
namespace {

TEST(DateTime, UnixEpochAndKnownDates) {
  struct Case {
    DateTimeFields fields;
    double expected;
  };
  // Day 0 is 1899-12-30. 1900-01-01 06:00 is two days later plus 6/24, so 2.25. 1970-01-01 is day
  // 25569, and the same value gives the Unix epoch offset.
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{1900, 1, 1, 6, 0, 0, 0}, 2.25},
      {{2036, 2, 7, 6, 28, 16, 0}, 49712.0 + (6 * 3600 + 28 * 60 + 16) / 86400.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(EncodeDateTime(c.fields), c.expected, 1e-9) << c.fields.year;
    const DateTimeFields back = DecodeDateTime(c.expected);
    EXPECT_EQ(back.year, c.fields.year);
    EXPECT_EQ(back.month, c.fields.month);
    EXPECT_EQ(back.day, c.fields.day);
    EXPECT_EQ(back.hour, c.fields.hour);
    EXPECT_EQ(back.minute, c.fields.minute);
    EXPECT_EQ(back.second, c.fields.second);
  }
}

TEST(DateTime, MillisecondsSurviveTheRoundTrip) {
  // The negative counts lie before 1970: -86400001 is one day and one millisecond earlier. They
  // must come back exactly, with no drift from the floating-point day fraction.
  for (std::int64_t ms : {0LL, 1LL, 999LL, 1700000000123LL, -1LL, -86400001LL}) {
    EXPECT_EQ(UnixMsFromDateTime(DateTimeFromUnixMs(ms)), ms);
  }
  EXPECT_EQ(DecodeDateTime(DateTimeFromUnixMs(1700000000123LL)).millisecond, 123);
}

}  // namespace
}  // namespace sdr
