/*
 * Writes and reads the recent-offsets text, one synchronization per line, keeping only the newest
 * kMaxRecentOffsets points when encoding and when decoding. Numbers are written with std::to_chars
 * in the shortest form that reads back to the same double, independent of the locale, and read
 * back with std::from_chars.
 */
#include "common/RecentOffsets.h"

#include <charconv>
#include <cmath>

#include "common/Paths.h"

namespace sdr {
namespace {

void AppendNumber(std::string& out, double value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end.ptr);
}

bool ReadNumber(std::string_view& text, double& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts inf and nan, so non-finite values are refused here; only on success is the
  // view advanced past the number.
  if (result.ec != std::errc() || !std::isfinite(value)) return false;
  text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()));
  return true;
}

}  // namespace

std::filesystem::path RecentOffsetsFile() {
  return paths::RuntimeDir() / "recent-offsets";
}

std::string EncodeRecentOffsets(const std::vector<OffsetPoint>& points) {
  std::string out;
  const std::size_t first =
      points.size() > kMaxRecentOffsets ? points.size() - kMaxRecentOffsets : 0;
  for (std::size_t i = first; i < points.size(); ++i) {
    AppendNumber(out, points[i].utc);
    out += ' ';
    AppendNumber(out, points[i].offset);
    out += points[i].stepped ? " s\n" : " l\n";
  }
  return out;
}

std::vector<OffsetPoint> DecodeRecentOffsets(std::string_view text) {
  std::vector<OffsetPoint> points;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    OffsetPoint p;
    // A line with an unreadable number or a tail other than exactly " s" or " l" is skipped; a
    // last line without a newline is still read.
    if (!ReadNumber(line, p.utc) || !ReadNumber(line, p.offset)) continue;
    if (line == " s") {
      p.stepped = true;
    } else if (line != " l") {
      continue;
    }
    points.push_back(p);
  }
  if (points.size() > kMaxRecentOffsets) {
    points.erase(points.begin(),
                 points.begin() + static_cast<std::ptrdiff_t>(points.size() - kMaxRecentOffsets));
  }
  return points;
}

}  // namespace sdr
