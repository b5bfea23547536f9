#include "store/TimeUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/DateTime.h"

namespace sdr::store {
namespace {

// Sets TZ for one case and puts the previous value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

constexpr double kMs = 1.0 / 86400000.0;

struct Conversion {
  const char* what;
  TDateTime local;
  TDateTime utc;
};

// Central Europe, as a rule (no tz database needed): CET, CEST from the last
// Sunday of March 02:00 to the last Sunday of October 03:00.
constexpr const char* kZurich = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(TimeUtilsTest, EachDateUsesItsOwnOffsetAcrossDaylightSavingChanges) {
  TimeZone zone(kZurich);
  const Conversion cases[] = {
      {"winter", At(2026, 1, 15, 12, 0), At(2026, 1, 15, 11, 0)},
      {"summer", At(2026, 7, 15, 12, 0), At(2026, 7, 15, 10, 0)},
      {"minute before spring change", At(2026, 3, 29, 1, 59), At(2026, 3, 29, 0, 59)},
      {"first minute of summer time", At(2026, 3, 29, 3, 0), At(2026, 3, 29, 1, 0)},
      {"last minute of summer time, first pass", At(2026, 10, 25, 1, 59), At(2026, 10, 24, 23, 59)},
      {"first minute of winter time", At(2026, 10, 25, 3, 0), At(2026, 10, 25, 2, 0)},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(LocalToUniversal(c.local), c.utc, kMs);
    EXPECT_NEAR(UniversalToLocal(c.utc), c.local, kMs);
  }
}

TEST(TimeUtilsTest, RepeatedAndSkippedLocalTimes) {
  TimeZone zone(kZurich);
  // 02:30 happens twice on 25 October: the first one (summer time) is taken.
  EXPECT_NEAR(LocalToUniversal(At(2026, 10, 25, 2, 30)), At(2026, 10, 25, 0, 30), kMs);
  EXPECT_NEAR(UniversalToLocal(At(2026, 10, 25, 0, 30)), At(2026, 10, 25, 2, 30), kMs);
  EXPECT_NEAR(UniversalToLocal(At(2026, 10, 25, 1, 30)), At(2026, 10, 25, 2, 30), kMs);
  // 02:30 does not exist on 29 March: read with winter time, it is 01:30 UTC.
  EXPECT_NEAR(LocalToUniversal(At(2026, 3, 29, 2, 30)), At(2026, 3, 29, 1, 30), kMs);
}

TEST(TimeUtilsTest, FractionsOfASecondSurviveAndOtherZonesWork) {
  {
    TimeZone zone("America/New_York");
    const TDateTime local = At(2026, 11, 1, 1, 30) + 250 * kMs;  // repeated hour there
    EXPECT_NEAR(LocalToUniversal(local), At(2026, 11, 1, 5, 30) + 250 * kMs, kMs / 10);
    EXPECT_NEAR(UniversalToLocal(At(2026, 6, 1, 16, 0)), At(2026, 6, 1, 12, 0), kMs / 10);
  }
  {
    TimeZone zone("UTC");
    const TDateTime t = At(2026, 6, 1, 16, 0) + 123 * kMs;
    EXPECT_EQ(LocalToUniversal(t), t);
    EXPECT_EQ(UniversalToLocal(t), t);
  }
  {
    TimeZone zone(kZurich);
    EXPECT_TRUE(std::isnan(LocalToUniversal(std::nan(""))));
    EXPECT_EQ(UniversalToLocal(1e300), 1e300);
    EXPECT_NEAR(UniversalToLocal(0.0), 1.0 / 24, kMs) << "1899-12-30 is a winter day";
  }
  {
    TimeZone zone("Asia/Kolkata");  // half-hour offset
    EXPECT_NEAR(UniversalToLocal(At(2026, 6, 1, 0, 0)), At(2026, 6, 1, 5, 30), kMs);
  }
}

}  // namespace
}  // namespace sdr::store
