#pragma once
// What the history chart draws, read from the file and decimated to the chart's columns:
// the range is cut into equal spans of time (one per pixel column a screen can have), and
// each span keeps, per kind of run, the smallest and largest offset with the record of the
// largest magnitude, the smallest and largest delay, and the failed runs the event log
// names in it. Memory is fixed by the column count, whatever the range holds.
//
// A range of many records is read in two steps, so the chart appears at once: first one
// record per column, found in the time key (a look-up per column), then every record in
// slices while the program is idle; each slice widens the columns to the true extremes.
// Small ranges are read whole at once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTime.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

// How a run ended, as far as the logs tell. Kinds the logs will record later (a server
// outvoted by the others, an authenticated exchange) go before kCount with a series of
// their own.
enum class RunKind : int { Slewed, Stepped, Unrecorded, Failed, kCount };
inline constexpr int kRunKinds = static_cast<int>(RunKind::kCount);

struct OffsetColumn {
  int count = 0;
  double minOffset = 0;
  double maxOffset = 0;
  // The record of the largest magnitude of offset: the one a pointer over the column shows.
  std::int64_t id = 0;
  double extreme = 0;
};

struct ChartColumn {
  std::array<OffsetColumn, kRunKinds> kinds{};
  int delays = 0;
  double minDelay = 0;
  double maxDelay = 0;
  // The first failed run in the column (its time, UTC) when kinds[Failed].count > 0.
  TDateTime firstFailure = 0;
};

// One TimeLog record, as a pointer over the chart shows it.
struct ChartRecord {
  std::int64_t id = 0;
  TDateTime utc = 0;
  std::string server;
  std::optional<double> offset;
  std::optional<double> delay;
  std::optional<std::int64_t> stratum;
  std::string correction;
};

class HistoryChartData {
 public:
  // Ranges of fewer records than this (by the span of their record numbers) are read at
  // once; larger ones sampled first and read in slices.
  static constexpr std::int64_t kReadAtOnceBelow = 4000;
  static constexpr int kSliceRows = 4000;
  // The event line of a run that could not synchronize with any server.
  static constexpr const char* kFailedRunEvent = "Sync not possible";

  explicit HistoryChartData(std::function<store::TSdrDataBase&()> db);

  // Records strictly between the two UTC bounds, in `columns` spans. Throws the store's
  // errors.
  void SetRange(TDateTime lower, TDateTime upper, int columns);
  // Reads the next slice; true while more remain. Throws the store's errors (the caller
  // stops asking until the next SetRange).
  bool ReadSlice();
  bool Complete() const { return complete_; }
  // Records and failed runs taken so far (in the sample, only those sampled).
  std::int64_t Records() const { return records_; }

  TDateTime Lower() const { return lower_; }
  TDateTime Upper() const { return upper_; }
  const std::vector<ChartColumn>& Columns() const { return columns_; }
  // The column of a UTC time, clamped to the range.
  int ColumnOf(TDateTime utc) const;
  // The start of a column (UTC).
  TDateTime ColumnStart(int column) const;

  // One record by number; nothing when it is gone.
  std::optional<ChartRecord> Record(std::int64_t id) const;

  // For tests: the thresholds of the two-step reading.
  void SetReadAtOnceBelow(std::int64_t records, int sliceRows = kSliceRows) {
    readAtOnceBelow_ = records;
    sliceRows_ = sliceRows;
  }

 private:
  void Clear(int columns);
  static void Take(std::vector<ChartColumn>& into, int column, std::int64_t id,
                   std::optional<double> offset, std::optional<double> delay, RunKind kind);
  void TakeFailure(TDateTime utc);
  // Shows the exact columns before `column`.
  void ShowExactBefore(int column);
  void Sample();

  std::function<store::TSdrDataBase&()> db_;
  TDateTime lower_ = 0;
  TDateTime upper_ = 0;
  // What is shown; while slices are read, the columns the slices have passed are the
  // exact ones and the rest the sample.
  std::vector<ChartColumn> columns_;
  std::vector<ChartColumn> exact_;
  std::int64_t records_ = 0;
  bool complete_ = true;
  std::int64_t readAtOnceBelow_ = kReadAtOnceBelow;
  int sliceRows_ = kSliceRows;
  // Where the slices stand: the time log first, then the event log; (time, id) of the
  // last record read of each.
  bool timeDone_ = false;
  double lastTime_ = 0;
  std::int64_t lastId_ = 0;
  double lastEventTime_ = 0;
  std::int64_t lastEventId_ = 0;
  // The newest record numbers when the range was set: later records wait for the next one.
  std::int64_t newestTimeId_ = 0;
  std::int64_t newestEventId_ = 0;
};

}  // namespace sdr::config
