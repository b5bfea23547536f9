/*
 * Fills the history chart's columns from the TimeLog and EventLog tables through the store's
 * connection. SetRange first records the newest record numbers. It then either reads the whole
 * range through ReadSlice, or, for a large span, gives each column one sampled record and leaves
 * the caller to call ReadSlice until it returns false. Slices page through the time log by
 * (LOGTIME, ID), then through the event log, and fold each record into exact_ while the sample
 * stays shown. Exact columns replace the sample as the slices pass them. Record reads one row back
 * for a pointer's text.
 */
#include "config/HistoryChartData.h"

#include <algorithm>
#include <cmath>

#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

using store::sqlite::Connection;
using store::sqlite::Statement;

// The kind of a record as one integer, so no text is made per record.
constexpr const char* kKindSql =
    "CASE CORRECTION WHEN 'slewed' THEN 0 WHEN 'stepped' THEN 1 ELSE 2 END";

// SQL NULL becomes nullopt, so a missing offset or delay is never folded in as zero.
std::optional<double> DoubleOrNull(const Statement& s, int column) {
  if (s.IsNull(column)) return std::nullopt;
  return s.Double(column);
}

// kKindSql yields only 0 to 2; any other value is treated as Unrecorded rather than cast to a kind
// out of range.
RunKind KindOf(std::int64_t value) {
  return value >= 0 && value < kRunKinds ? static_cast<RunKind>(value) : RunKind::Unrecorded;
}

}  // namespace

HistoryChartData::HistoryChartData(std::function<store::TSdrDataBase&()> db) : db_(std::move(db)) {}

// At least one column is kept, so ColumnOf and every index into columns_ has a slot. Both cursors
// restart at (lower_, 0), so the first slice begins just after the lower bound.
void HistoryChartData::Clear(int columns) {
  columns_.assign(static_cast<std::size_t>(std::max(1, columns)), ChartColumn{});
  exact_.clear();
  records_ = 0;
  complete_ = true;
  timeDone_ = false;
  lastTime_ = lower_;
  lastId_ = 0;
  lastEventTime_ = lower_;
  lastEventId_ = 0;
}

// Example: lower 0, upper 10, 5 columns: utc 7 gives floor(3.5) = 3, and utc 10 gives 5, clamped
// to 4. An empty or reversed range puts everything in column 0.
int HistoryChartData::ColumnOf(TDateTime utc) const {
  const int n = static_cast<int>(columns_.size());
  if (upper_ <= lower_) return 0;
  const double at = std::floor((utc - lower_) / (upper_ - lower_) * n);
  return static_cast<int>(std::clamp(at, 0.0, static_cast<double>(n - 1)));
}

TDateTime HistoryChartData::ColumnStart(int column) const {
  return lower_ + (upper_ - lower_) * column / static_cast<double>(columns_.size());
}

// A kind's first value sets min, max and extreme; later values widen min and max. The extreme
// changes only on a strictly larger magnitude, so ties keep the earlier record: offsets -3 then 2
// leave min -3, max 2, extreme -3. The delay is folded on its own, so a record without an offset
// still widens the delay.
void HistoryChartData::Take(std::vector<ChartColumn>& into, int column, std::int64_t id,
                            std::optional<double> offset, std::optional<double> delay,
                            RunKind kind) {
  ChartColumn& c = into[static_cast<std::size_t>(column)];
  if (offset) {
    OffsetColumn& o = c.kinds[static_cast<std::size_t>(kind)];
    if (o.count == 0) {
      o.minOffset = o.maxOffset = o.extreme = *offset;
      o.id = id;
    } else {
      o.minOffset = std::min(o.minOffset, *offset);
      o.maxOffset = std::max(o.maxOffset, *offset);
      if (std::fabs(*offset) > std::fabs(o.extreme)) {
        o.extreme = *offset;
        o.id = id;
      }
    }
    ++o.count;
  }
  if (delay) {
    if (c.delays == 0) {
      c.minDelay = c.maxDelay = *delay;
    } else {
      c.minDelay = std::min(c.minDelay, *delay);
      c.maxDelay = std::max(c.maxDelay, *delay);
    }
    ++c.delays;
  }
}

void HistoryChartData::TakeFailure(TDateTime utc) {
  // Failures go straight into columns_ only when no sample is shown; during slices they go to
  // exact_ like the time records.
  std::vector<ChartColumn>& into = complete_ ? columns_ : exact_;
  ChartColumn& c = into[static_cast<std::size_t>(ColumnOf(utc))];
  OffsetColumn& failed = c.kinds[static_cast<std::size_t>(RunKind::Failed)];
  if (failed.count == 0 || utc < c.firstFailure) c.firstFailure = utc;
  ++failed.count;
  ++records_;
}

void HistoryChartData::SetRange(TDateTime lower, TDateTime upper, int columns) {
  lower_ = lower;
  upper_ = upper;
  Clear(columns);
  if (upper_ <= lower_) return;
  std::int64_t span = 0;
  db_().WithConnection([&](Connection& c) {
    span = 0;
    newestTimeId_ = 0;
    newestEventId_ = 0;
    // Slices never take a record with a larger ID than these, so records written while slices run
    // wait for the next SetRange.
    Statement maxTime = c.Prepare("SELECT MAX(ID) FROM TimeLog");
    if (maxTime.Step() && !maxTime.IsNull(0)) newestTimeId_ = maxTime.Int64(0);
    Statement maxEvent = c.Prepare("SELECT MAX(ID) FROM EventLog");
    if (maxEvent.Step() && !maxEvent.IsNull(0)) newestEventId_ = maxEvent.Int64(0);
    // The span of the range's record numbers: two look-ups in the time key.
    auto end = [&](const char* order) -> std::int64_t {
      Statement s = c.Prepare(std::string("SELECT ID FROM TimeLog WHERE LOGTIME > ?1 AND ") +
                              "LOGTIME < ?2 ORDER BY " + order + " LIMIT 1");
      s.Bind(1, lower_).Bind(2, upper_);
      return s.Step() ? s.Int64(0) : -1;
    };
    const std::int64_t first = end("LOGTIME, ID");
    // With no record in the range, span stays 0. When the clock was set back, the newest-by-time
    // ID can be smaller than the first, making span small or negative.
    if (first >= 0) span = end("LOGTIME DESC, ID DESC") - first + 1;
  });
  if (span >= readAtOnceBelow_) {
    complete_ = false;
    // exact_ starts zeroed for the slices to fill, while the sample fills columns_.
    exact_.assign(columns_.size(), ChartColumn{});
    Sample();
    return;
  }
  // Small (or numbered against time, when the clock was set back): read whole now.
  const int slice = sliceRows_;
  // With an unlimited slice, the first ReadSlice takes the whole time log and marks it done, and
  // the second takes the whole event log and returns false. The old slice size is restored even
  // when a read throws.
  sliceRows_ = std::numeric_limits<int>::max();
  try {
    while (ReadSlice()) {
    }
  } catch (...) {
    sliceRows_ = slice;
    throw;
  }
  sliceRows_ = slice;
}

void HistoryChartData::Sample() {
  const int n = static_cast<int>(columns_.size());
  db_().WithConnection([&](Connection& c) {
    // Zeroed inside the callback, so a repeated run of it starts again from empty columns.
    for (ChartColumn& column : columns_) column = ChartColumn{};
    Statement s = c.Prepare(std::string("SELECT ID, OFFSET, DELAY, ") + kKindSql +
                            " FROM TimeLog WHERE LOGTIME >= ?1 AND LOGTIME < ?2 AND LOGTIME > ?3"
                            " AND ID <= ?4 ORDER BY LOGTIME LIMIT 1");
    for (int i = 0; i < n; ++i) {
      s.Reset();
      // The last column ends at upper_ itself, so rounding in ColumnStart cannot lose records near
      // the end.
      s.Bind(1, ColumnStart(i)).Bind(2, i + 1 == n ? upper_ : ColumnStart(i + 1));
      s.Bind(3, lower_).Bind(4, newestTimeId_);
      if (!s.Step()) continue;
      Take(columns_, i, s.Int64(0), DoubleOrNull(s, 1), DoubleOrNull(s, 2), KindOf(s.Int64(3)));
    }
  });
}

void HistoryChartData::ShowExactBefore(int column) {
  // The column is clamped, so any value past the end copies every exact column and a negative one
  // copies none.
  const auto end = static_cast<std::size_t>(std::clamp(column, 0, static_cast<int>(exact_.size())));
  std::copy(exact_.begin(), exact_.begin() + static_cast<std::ptrdiff_t>(end), columns_.begin());
}

bool HistoryChartData::ReadSlice() {
  if (upper_ <= lower_) return false;
  std::vector<ChartColumn>& into = complete_ ? columns_ : exact_;
  int taken = 0;
  db_().WithConnection([&](Connection& c) {
    taken = 0;
    if (!timeDone_) {
      Statement s = c.Prepare(std::string("SELECT ID, LOGTIME, OFFSET, DELAY, ") + kKindSql +
                              " FROM TimeLog WHERE LOGTIME < ?1 AND ID <= ?2 AND "
                              "(LOGTIME, ID) > (?3, ?4) ORDER BY LOGTIME, ID LIMIT ?5");
      s.Bind(1, upper_).Bind(2, newestTimeId_).Bind(3, lastTime_).Bind(4, lastId_);
      s.Bind(5, sliceRows_);
      while (s.Step()) {
        const std::int64_t id = s.Int64(0);
        const double utc = s.Double(1);
        Take(into, ColumnOf(utc), id, DoubleOrNull(s, 2), DoubleOrNull(s, 3), KindOf(s.Int64(4)));
        lastTime_ = utc;
        lastId_ = id;
        ++taken;
      }
      return;
    }
    // The failed runs: the event log's line of a run that found no server.
    Statement s = c.Prepare(
        "SELECT ID, LOGTIME, EVENT = ?6 FROM EventLog WHERE LOGTIME < ?1 AND ID <= ?2 AND "
        "(LOGTIME, ID) > (?3, ?4) ORDER BY LOGTIME, ID LIMIT ?5");
    s.Bind(1, upper_).Bind(2, newestEventId_).Bind(3, lastEventTime_).Bind(4, lastEventId_);
    // Every event row is paged and counted in `taken`, but only a row whose EVENT equals
    // kFailedRunEvent yields 1 in the third column.
    s.Bind(5, sliceRows_).Bind(6, std::string_view(kFailedRunEvent));
    while (s.Step()) {
      lastEventId_ = s.Int64(0);
      lastEventTime_ = s.Double(1);
      if (s.Int64(2) != 0) TakeFailure(lastEventTime_);
      ++taken;
    }
  });
  if (!timeDone_) {
    // Records of the time log are counted as they are taken.
    records_ += taken;
    // A slice shorter than sliceRows_ means the time log is exhausted. If it ends exactly on a
    // slice boundary, the next call reads zero rows and marks it done.
    if (taken < sliceRows_) timeDone_ = true;
    if (!complete_)
      ShowExactBefore(timeDone_ ? static_cast<int>(exact_.size()) : ColumnOf(lastTime_));
    // True even when the time log has just finished, so the event log is read on the following
    // calls.
    return true;
  }
  if (taken < sliceRows_) {
    if (!complete_) {
      // Moving exact_ in replaces whatever sample columns were still shown.
      columns_ = std::move(exact_);
      exact_.clear();
      complete_ = true;
    }
    return false;
  }
  return true;
}

// Nothing when no row has the ID. A NULL server or correction becomes an empty string, while NULL
// numbers stay nullopt.
std::optional<ChartRecord> HistoryChartData::Record(std::int64_t id) const {
  std::optional<ChartRecord> record;
  db_().WithConnection([&](Connection& c) {
    record.reset();
    Statement s = c.Prepare(
        "SELECT LOGTIME, SERVER, OFFSET, DELAY, STRATUM, CORRECTION FROM TimeLog WHERE ID = ?1");
    s.Bind(1, id);
    if (!s.Step()) return;
    ChartRecord r;
    r.id = id;
    r.utc = s.Double(0);
    r.server = s.TextOrNull(1).value_or("");
    r.offset = DoubleOrNull(s, 2);
    r.delay = DoubleOrNull(s, 3);
    r.stratum = s.Int64OrNull(4);
    r.correction = s.TextOrNull(5).value_or("");
    record = std::move(r);
  });
  return record;
}

}  // namespace sdr::config
