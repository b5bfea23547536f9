#pragma once
// The Control-Center's sparkline on the status's heading line: the offsets of the last day's
// synchronizations as the service leaves them in the runtime folder, drawn small around
// the zero line (slewed runs as a line, stepped ones as marks), the largest offset in its
// tip.

#include <QWidget>
#include <vector>

#include "common/RecentOffsets.h"

namespace sdr::control {

class TSparkline : public QWidget {
 public:
  explicit TSparkline(QWidget* parent);

  // Reads the service's file again; `nowUtc` ends the day shown.
  void Reload(double nowUtc);
  // For tests and the reader: the points shown.
  void SetPoints(std::vector<OffsetPoint> points, double nowUtc);
  const std::vector<OffsetPoint>& Points() const { return points_; }
  void ApplyTexts();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<OffsetPoint> points_;
  double nowUtc_ = 0;
};

}  // namespace sdr::control
