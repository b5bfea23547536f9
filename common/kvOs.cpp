/*
 * Turns the running system's version into one small index. GetOsVersionInfo fills a version record
 * from the kernel release. GetOsIndex dispatches on the record's platform to one table function
 * per family. CurrentOsIndex joins the two once per process. Any combination a table does not list
 * gives 0.
 */
#include "common/kvOs.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace sdr {
namespace {

int Win9xIndex(const OsVersionInfo& info) {
  if (info.majorVersion != 4) return 0;
  if (info.minorVersion < 10) return info.buildNumber <= 1000 ? 1 : 2;
  if (info.minorVersion == 10) {
    // For minor version 10 only the low 16 bits of the build number are compared.
    const std::uint32_t build = info.buildNumber & 0xFFFF;
    if (build > 2700) return 5;
    return build <= 2000 ? 3 : 4;
  }
  if (info.minorVersion <= 90) return 5;
  return 0;
}

int WinNtIndex(const OsVersionInfo& info) {
  const bool workstation = info.productType == kProductWorkstation;
  switch (info.majorVersion) {
    case 3:
      return 6;
    case 4:
      return 7;
    case 5:
      if (info.minorVersion == 0) return info.suiteMask != 0 ? 9 : 8;
      if (info.minorVersion == 1) return 10;
      if (info.minorVersion == 2) {
        if (workstation) return 10;
        return info.serverR2 ? 12 : 11;
      }
      return 0;
    case 6:
      if (info.minorVersion > 4) return 0;
      // Minor versions 0 to 4 map to pairs, with the server value one above the workstation value.
      // Minor 1 gives 16 for a server and 15 for a workstation.
      return 14 + 2 * static_cast<int>(info.minorVersion) - (workstation ? 1 : 0);
    case 10:
      if (info.minorVersion != 0) return 0;
      return workstation ? 21 : 22;
    default:
      return 0;
  }
}

int LinuxIndex(const OsVersionInfo& info) {
  // Kernels 6.1 and 4.4 give kOsIndexLinux; 4.3 and 3.10 give 0.
  const bool atLeast44 =
      info.majorVersion > 4 || (info.majorVersion == 4 && info.minorVersion >= 4);
  return atLeast44 ? kOsIndexLinux : 0;
}

}  // namespace

int GetOsIndex(const OsVersionInfo& info) {
  switch (info.platformId) {
    case kPlatformWin9x:
      return Win9xIndex(info);
    case kPlatformWinNT:
      return WinNtIndex(info);
    case kPlatformLinux:
      return LinuxIndex(info);
    default:
      return 0;
  }
}

bool GetOsVersionInfo(OsVersionInfo& info) {
  // The record is cleared first, so a failed read leaves an all-zero record, which GetOsIndex maps
  // to 0.
  info = OsVersionInfo{};
  utsname name{};
  if (uname(&name) != 0) return false;
  // "6.1.0-18-amd64": major, minor, patch level as the build number.
  char* end = nullptr;
  // The release must start with a number, a dot and a second number, or the read fails. A missing
  // patch level leaves the build number at 0.
  const unsigned long major = std::strtoul(name.release, &end, 10);
  if (end == name.release || *end != '.') return false;
  const char* minorText = end + 1;
  const unsigned long minor = std::strtoul(minorText, &end, 10);
  if (end == minorText) return false;
  unsigned long patch = 0;
  if (*end == '.') patch = std::strtoul(end + 1, nullptr, 10);
  info.majorVersion = static_cast<std::uint32_t>(major);
  info.minorVersion = static_cast<std::uint32_t>(minor);
  info.buildNumber = static_cast<std::uint32_t>(patch);
  info.platformId = kPlatformLinux;
  // uname reports no product type, so Linux counts as a workstation.
  info.productType = kProductWorkstation;
  return true;
}

int CurrentOsIndex() {
  // A function-local static is initialized once, even when the first calls are concurrent. uname
  // is therefore read at most once, and a failed read stays index 0 for the rest of the process.
  static const int index = [] {
    OsVersionInfo info;
    return GetOsVersionInfo(info) ? GetOsIndex(info) : 0;
  }();
  return index;
}

}  // namespace sdr
