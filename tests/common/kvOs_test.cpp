/*
 * Checks GetOsIndex, which turns a version record into a small index, using a table of cases. A
 * record holds the platform, major, minor and build numbers, suite flags, product type and a
 * second-release flag, and 0 means unrecognised. One more test reads the running system and checks
 * that it is a Linux whose index falls in the range the GUI programs accept.
 */
#include "common/kvOs.h"

#include <gtest/gtest.h>

namespace sdr {
namespace {

// These are product-type values for the records. The "domain controller" row passes 2 directly and
// expects the same index as the server value.
constexpr std::uint8_t kWorkstation = 1;
constexpr std::uint8_t kServer = 3;

struct OsCase {
  const char* system;
  OsVersionInfo info;
  int index;
};

// Builds a 9x-platform record, where the build number alone separates some releases. For 4.10,
// build 2000 gives 3, build 2222 gives 4, and anything above 2700 gives 5.
OsVersionInfo Win9x(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return {major, minor, build, kPlatformWin9x, 0, 0, false};
}
// Builds an NT-platform record. Its build stays 0, and the product type defaults to workstation,
// with no suite flags and no second-release flag.
OsVersionInfo Nt(std::uint32_t major, std::uint32_t minor, std::uint8_t product = kWorkstation,
                 std::uint16_t suite = 0, bool r2 = false) {
  return {major, minor, 0, kPlatformWinNT, suite, product, r2};
}
// A Linux record carries only major and minor. The table expects index 23 from 4.4 upward and 0
// below it.
OsVersionInfo Linux(std::uint32_t major, std::uint32_t minor) {
  return {major, minor, 0, kPlatformLinux, 0, kWorkstation, false};
}

class OsIndexTest : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsIndexTest, Classifies) {
  // Streaming the row's label names the failing case in the output.
  EXPECT_EQ(GetOsIndex(GetParam().info), GetParam().index) << GetParam().system;
}

// The rows sit on both sides of each boundary. They cover builds within 4.0 and 4.10, minors just
// past known ones (4.11 still gives 5, 4.91 gives 0), and workstation versus server for each NT
// pair. They also cover unknown platforms and an all-default record, which must give 0.
INSTANTIATE_TEST_SUITE_P(
    Table, OsIndexTest,
    ::testing::Values(
        OsCase{"95", Win9x(4, 0, 950), 1}, OsCase{"95 build 1000", Win9x(4, 0, 1000), 1},
        OsCase{"95 OSR2", Win9x(4, 0, 1111), 2}, OsCase{"95 minor 9", Win9x(4, 9, 1001), 2},
        OsCase{"98", Win9x(4, 10, 1998), 3}, OsCase{"98 build 2000", Win9x(4, 10, 2000), 3},
        OsCase{"98 SE", Win9x(4, 10, 2222), 4}, OsCase{"98 SE build 2700", Win9x(4, 10, 2700), 4},
        OsCase{"98 build above 2700", Win9x(4, 10, 2701), 5},
        // Only the low 16 bits of the build count.
        OsCase{"98 high word", Win9x(4, 10, 0x040A07CE), 3}, OsCase{"Me", Win9x(4, 90, 3000), 5},
        OsCase{"4.11", Win9x(4, 11, 0), 5}, OsCase{"4.91", Win9x(4, 91, 0), 0},
        OsCase{"9x major 5", Win9x(5, 0, 0), 0}, OsCase{"NT 3.51", Nt(3, 51), 6},
        OsCase{"NT 4.0", Nt(4, 0), 7}, OsCase{"2000", Nt(5, 0), 8},
        OsCase{"2000 with suite flags", Nt(5, 0, kServer, 0x80), 9}, OsCase{"XP", Nt(5, 1), 10},
        OsCase{"XP 64-bit", Nt(5, 2, kWorkstation), 10},
        OsCase{"Server 2003", Nt(5, 2, kServer), 11},
        OsCase{"Server 2003 R2", Nt(5, 2, kServer, 0, true), 12}, OsCase{"5.3", Nt(5, 3), 0},
        OsCase{"Vista", Nt(6, 0), 13}, OsCase{"Server 2008", Nt(6, 0, kServer), 14},
        OsCase{"7", Nt(6, 1), 15}, OsCase{"Server 2008 R2", Nt(6, 1, kServer), 16},
        OsCase{"8", Nt(6, 2), 17}, OsCase{"Server 2012", Nt(6, 2, kServer), 18},
        OsCase{"8.1", Nt(6, 3), 19}, OsCase{"Server 2012 R2", Nt(6, 3, kServer), 20},
        OsCase{"6.4 workstation", Nt(6, 4), 21}, OsCase{"6.4 server", Nt(6, 4, kServer), 22},
        OsCase{"6.5", Nt(6, 5), 0}, OsCase{"10", Nt(10, 0), 21},
        OsCase{"Server 2016", Nt(10, 0, kServer), 22},
        OsCase{"domain controller", Nt(10, 0, 2), 22}, OsCase{"10.1", Nt(10, 1), 0},
        OsCase{"NT major 7", Nt(7, 0), 0}, OsCase{"NT major 11", Nt(11, 0), 0},
        OsCase{"other platform", OsVersionInfo{10, 0, 0, 0, 0, kWorkstation, false}, 0},
        OsCase{"Win32s", OsVersionInfo{10, 0, 0, 3, 0, kWorkstation, false}, 0},
        OsCase{"Linux 3.10", Linux(3, 10), 0}, OsCase{"Linux 4.3", Linux(4, 3), 0},
        OsCase{"Linux 4.4", Linux(4, 4), 23}, OsCase{"Linux 5.0", Linux(5, 0), 23},
        OsCase{"Linux 6.18", Linux(6, 18), 23}, OsCase{"nothing read", OsVersionInfo{}, 0}),
    [](const auto& param) {
      // Parameterized test names may hold only letters, digits and underscores, so every other
      // character becomes '_'. For example, "98 SE" becomes "98_SE" and "Linux 3.10" becomes
      // "Linux_3_10".
      std::string name;
      for (const char c : std::string(param.param.system)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

// This test reads the real machine, so it passes only on a Linux with a major kernel version of 4
// or above.
TEST(OsIndex, ThisSystemIsALinuxTheGuiProgramsAccept) {
  OsVersionInfo info;
  ASSERT_TRUE(GetOsVersionInfo(info));
  EXPECT_EQ(info.platformId, kPlatformLinux);
  EXPECT_GE(info.majorVersion, 4u);
  EXPECT_EQ(CurrentOsIndex(), kOsIndexLinux);
  EXPECT_GE(CurrentOsIndex(), kMinGuiOsIndex);
  EXPECT_LE(CurrentOsIndex(), kMaxGuiOsIndex);
}

}  // namespace
}  // namespace sdr
