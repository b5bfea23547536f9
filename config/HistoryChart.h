#pragma once
// The History page's chart: the offset of each synchronization over the page's range
// (slewed runs as a line, stepped ones and those whose correction was not recorded as
// marks of their own), the delay on a second axis, and the failed runs on the time axis.
// The records are decimated to the columns of the screen (HistoryChartData), so any
// range draws in the same time; a pointer over a point shows its record.

#include <QChartView>
#include <QElapsedTimer>
#include <array>
#include <functional>
#include <memory>

#include "config/HistoryChartData.h"

class QDateTimeAxis;
class QLineSeries;
class QScatterSeries;
class QTimer;
class QValueAxis;
class QXYSeries;

namespace sdr::config {

class THistoryChart : public QChartView {
  Q_OBJECT

 public:
  THistoryChart(std::function<store::TSdrDataBase&()> db, QWidget* parent);
  ~THistoryChart() override;

  // Reads the range (UTC bounds) when the chart is shown, else when it is next shown.
  void SetRange(TDateTime lower, TDateTime upper);
  // New records of the service: the same range read again.
  void Refresh();
  void ApplyTexts();

  const HistoryChartData& Data() const { return data_; }
  // False while a large range is still read in slices.
  bool Complete() const { return data_.Complete() && !pending_; }
  // The series of a kind, and the delay's.
  QXYSeries* Series(RunKind kind) const;
  QLineSeries* DelaySeries() const { return delay_; }
  // What a pointer over a point of `kind` at `utc` shows: the record it stands for.
  QString PointText(RunKind kind, TDateTime utc) const;
  QString DelayPointText(TDateTime utc) const;

 signals:
  // A read failed (a damaged file): the text for the window's error box.
  void ReadFailed(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Read();
  void NextSlice();
  void Draw();
  void Hovered(RunKind kind, const QPointF& point, bool state);
  QString RecordText(std::int64_t id, int count) const;
  // The view's width in pixels: the plot is narrower, so no column is wider than a pixel.
  int ColumnCount() const;

  std::function<store::TSdrDataBase&()> db_;
  HistoryChartData data_;
  TDateTime lower_ = 0;
  TDateTime upper_ = 0;
  bool pending_ = false;
  QTimer* slices_;
  QTimer* resized_;
  QElapsedTimer sinceDrawn_;
  QDateTimeAxis* time_;
  QValueAxis* offsetAxis_;
  QValueAxis* delayAxis_;
  std::array<QXYSeries*, kRunKinds> series_{};
  QLineSeries* delay_;
};

}  // namespace sdr::config
