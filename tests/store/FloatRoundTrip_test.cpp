// Every number a setting can hold reads back as exactly the number written.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "StoreTestSupport.h"
#include "store/SettingsCodec.h"

namespace sdr::store::test {
namespace {

// Encodes a value to text and decodes it again. Comparing the bit patterns makes any rounding of
// the last digit fail, and the message shows the text that was stored.
void ExpectRoundTrip(double value) {
  const std::string text = codec::EncodeFloat(value);
  const auto back = codec::DecodeFloat(text);
  ASSERT_TRUE(back.has_value()) << "unreadable: " << text;
  // -0 is stored as 0; every other value keeps its exact bits.
  if (value == 0) {
    EXPECT_EQ(*back, 0.0) << text;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(FloatRoundTrip, EdgesOfTheDoubleRange) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMin = std::numeric_limits<double>::min();
  constexpr double kDenormal = std::numeric_limits<double>::denorm_min();
  // 0.1 + 0.2 needs all 17 significant digits (0.30000000000000004). The list also holds the
  // largest value, the smallest normal and the smallest subnormal, each with both signs, and
  // nextafter(kMin, 0.0), the largest subnormal.
  for (const double value : {0.0, -0.0, 0.25, 1.0 / 3.0, 0.1 + 0.2, 1e15, 1e15 + 1, -1e15, 1e16,
                             1e21, 1e22, 1e-7, 9007199254740993.0, 46000.123456789, kMax, -kMax,
                             kMin, -kMin, kDenormal, -kDenormal, std::nextafter(kMin, 0.0)}) {
    SCOPED_TRACE(value);
    ExpectRoundTrip(value);
  }
}

TEST(FloatRoundTrip, RandomBitPatternsOverTheWholeRange) {
  std::mt19937_64 random(20261213);
  int tried = 0;
  // Random 64-bit patterns are read as doubles. Infinities and NaNs are skipped without being
  // counted, so exactly 200,000 finite values are tried, and the fixed seed repeats the same
  // values on every run.
  while (tried < 200000) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    ++tried;
    ExpectRoundTrip(value);
    // An assertion inside ExpectRoundTrip only leaves that function, so the loop checks for a
    // failure itself and stops at the first one.
    if (HasFailure()) break;
  }
}

class FloatSettingTest : public StoreTest {};

TEST_F(FloatSettingTest, StoredSettingReadsBackEqual) {
  TSdrDataBase db;
  for (const double value : {1e15, -2.5e300, 46000.5 + 1.0 / 86400000.0, 5e-324}) {
    SCOPED_TRACE(value);
    db.WriteFloat("LastOffset", value);
    EXPECT_EQ(db.ReadFloat("LastOffset", 0), value);
  }
  // Texts written by other programs with an exponent sign read as numbers too.
  db.WriteString("LastOffset", "2.5E+3");
  EXPECT_EQ(db.ReadFloat("LastOffset", 0), 2500.0);
  db.WriteString("LastOffset", "1e+");
  // An exponent with no digits is not a number, so the read returns the default 7.
  EXPECT_EQ(db.ReadFloat("LastOffset", 7), 7.0);
}

}  // namespace
}  // namespace sdr::store::test
