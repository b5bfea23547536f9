#pragma once
// The offsets of the last day's synchronizations, as the service leaves them in the
// runtime folder for the Control-Center's sparkline (the database is the service's own;
// a user's program cannot read it). One line per synchronization, oldest first:
//   <UTC date-time number> <offset in seconds> <s|l>      (stepped or slewed)
// Numbers in the C notation. A reader skips lines it cannot read.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sdr {

struct OffsetPoint {
  double utc = 0;
  double offset = 0;
  bool stepped = false;
  bool operator==(const OffsetPoint&) const = default;
};

// A day of runs a minute apart; more keep the newest.
inline constexpr std::size_t kMaxRecentOffsets = 1440;

std::filesystem::path RecentOffsetsFile();
std::string EncodeRecentOffsets(const std::vector<OffsetPoint>& points);
// At most kMaxRecentOffsets points, the newest.
std::vector<OffsetPoint> DecodeRecentOffsets(std::string_view text);

}  // namespace sdr
