/*
 * Keeps the last day of synchronization points in memory, oldest first, and rewrites the whole
 * file after each change. Seed replaces the list from the time log, and Add appends one point and
 * trims the list. Both call Write while holding lock_, so the list and the file change together.
 */
#include "service/RecentOffsetsWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/SystemMessage.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

constexpr double kOneDay = 1.0;

}  // namespace

bool RecentOffsetsWriter::Seed(store::TSdrDataBase& db, TDateTime nowUtc, std::string& error) {
  std::vector<OffsetPoint> points;
  db.WithConnection([&](store::sqlite::Connection& c) {
    // Should WithConnection call the lambda more than once, each call starts from an empty list.
    points.clear();
    // The query sorts newest first so that LIMIT keeps the most recent kMaxRecentOffsets points.
    // The third column is 1 or 0, or NULL when CORRECTION is NULL, and NULL counts as not stepped.
    auto s = c.Prepare(
        "SELECT LOGTIME, OFFSET, CORRECTION = 'stepped' FROM TimeLog WHERE LOGTIME > ?1 AND "
        "OFFSET IS NOT NULL ORDER BY LOGTIME DESC LIMIT ?2");
    s.Bind(1, nowUtc - kOneDay).Bind(2, static_cast<std::int64_t>(kMaxRecentOffsets));
    while (s.Step()) points.push_back({s.Double(0), s.Double(1), !s.IsNull(2) && s.Int64(2) != 0});
  });
  // Back to oldest first, the order Add's trimming relies on.
  std::reverse(points.begin(), points.end());
  std::lock_guard guard(lock_);
  points_ = std::move(points);
  return Write(error);
}

bool RecentOffsetsWriter::Add(const OffsetPoint& point, std::string& error) {
  std::lock_guard guard(lock_);
  // A run that synchronized nothing publishes the last synchronization again.
  if (!points_.empty() && point.utc <= points_.back().utc) return true;
  points_.push_back(point);
  // The day before the newest point; the file's cap as well.
  const auto old = std::find_if(points_.begin(), points_.end(),
                                [&](const OffsetPoint& p) { return p.utc > point.utc - kOneDay; });
  // Example: with points at 10.0 and 10.5 and a new one at 11.2, the cutoff is 10.2, so only 10.0
  // is erased. The new point always stays.
  points_.erase(points_.begin(), old);
  // After the day's cut, the oldest points beyond the cap go too.
  if (points_.size() > kMaxRecentOffsets) {
    points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(
                                                         points_.size() - kMaxRecentOffsets));
  }
  return Write(error);
}

bool RecentOffsetsWriter::Write(std::string& error) {
  const std::string text = EncodeRecentOffsets(points_);
  const std::filesystem::path target = RecentOffsetsFile();
  const std::filesystem::path fresh = target.string() + ".new";
  // Times and offsets only: every user's Control-Center reads them.
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = fresh.string() + ": " + SystemMessage(errno);
    return false;
  }
  fchmod(fd, 0644);  // whatever the umask
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // errno is saved here because close may change it.
  const int writeError = errno;
  close(fd);
  // rename replaces the target in one step, so a reader sees the old file or the new one, never a
  // partial write.
  if (!written || rename(fresh.c_str(), target.c_str()) != 0) {
    error = target.string() + ": " + SystemMessage(written ? errno : writeError);
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace sdr::service
