#pragma once
// The operating-system index: one small number for the system a program runs on.
// The classic table (Windows families) is kept as a pure function of a version record;
// Linux is classified by the kernel version (4.4 or newer: kOsIndexLinux).

#include <cstdint>
#include <string>

namespace sdr {

inline constexpr std::uint32_t kPlatformWin9x = 1;
inline constexpr std::uint32_t kPlatformWinNT = 2;
inline constexpr std::uint32_t kPlatformLinux = 100;  // our own value, never reported by Windows
inline constexpr std::uint8_t kProductWorkstation = 1;
inline constexpr int kOsIndexLinux = 23;
// The two GUI programs start only on these indexes.
inline constexpr int kMinGuiOsIndex = 8;
inline constexpr int kMaxGuiOsIndex = 23;

struct OsVersionInfo {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t platformId = 0;
  std::uint16_t suiteMask = 0;
  std::uint8_t productType = 0;  // 1 = workstation, anything else = server
  bool serverR2 = false;         // the "server R2" system metric
};

// 0..23; 0 = unknown.
int GetOsIndex(const OsVersionInfo& info);
// This system's record (from uname); false when it cannot be read.
bool GetOsVersionInfo(OsVersionInfo& info);
// The index of this system, computed once per process.
int CurrentOsIndex();

}  // namespace sdr
